/*
 * Answers REST requests on the rows of the store's group and user tables. Answer and
 * AnswerStatement settle which table, row and verb are meant and check the group's rights before a
 * handler runs. Reads hold the lock shared and build JSON from the rows; writes hold it
 * exclusively, copy the whole store, change it and end in Saved, which writes it out or puts the
 * copy back. Allowed gives up its lock before a handler takes it again, because a
 * std::shared_mutex must not be locked twice by one thread.
 */
#include "service/rest/TableEndpoint.h"

#include "core/Text.h"
#include "service/rest/HttpText.h"
#include "service/rest/JsonText.h"
#include "service/rest/TableQuery.h"
#include "service/rest/TableRights.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tal::service::rest {

namespace {

using json = nlohmann::json;

// These index TableNames and are also what TTableRights::Allows is given as the table, so their
// order cannot be changed here alone.
constexpr std::size_t GroupTable = 0;
constexpr std::size_t UserTable = 1;
constexpr const char* TableNames[] = {"AuthGroup", "AuthUser"};

// The row id after "<table>/"; nothing without one, -1 for one that is not a positive number.
std::optional<std::int64_t> RowIdOf(const std::string& lowerPath) {
    // Both "authuser" and "authuser/" give nothing, which a GET takes as the whole list.
    const std::size_t slash = lowerPath.find('/');
    if (slash == std::string::npos || slash + 1 == lowerPath.size()) {
        return std::nullopt;
    }
    const std::string text = lowerPath.substr(slash + 1);
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    // from_chars stops at the first character that is no digit, so the test of end is what refuses
    // "3x" and "3/4". "authuser/3" gives 3; "authuser/0" and a number too large for 64 bits give
    // -1.
    return error == std::errc() && end == text.data() + text.size() && id > 0 ? id : -1;
}

// A member of the posted object by name, without regard to case, as the platform matches the
// fields of a record.
const json* Member(const json& object, const char* name) {
    // The first match wins. nlohmann::json keeps its keys sorted, so a body with both "Ident" and
    // "ident" gives the value of "Ident". The pointer leads into the object and lasts no longer
    // than it.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (core::SameTextNoCase(it.key(), name)) {
            return &it.value();
        }
    }
    return nullptr;
}

// Copies the members the object holds onto the row; false for a member of the wrong type.
bool ApplyTo(TAuthGroup& group, const json& object) {
    // get throws when a member has another type. Members copied before that one stay changed, so
    // callers pass a row of their own and drop it on false.
    try {
        if (const json* ident = Member(object, "Ident")) {
            group.Ident = ident->get<std::string>();
        }
        if (const json* timeout = Member(object, "SessionTimeout")) {
            group.SessionTimeout = timeout->get<std::int32_t>();
        }
        if (const json* rights = Member(object, "AccessRights")) {
            group.AccessRights = rights->get<std::string>();
        }
    } catch (const json::exception&) {
        return false;
    }
    return true;
}

// As for a group, the row id is not read from the body: a PUT changes the row its path names,
// whatever id the body holds.
bool ApplyTo(TAuthUser& user, const json& object) {
    try {
        if (const json* logon = Member(object, "LogonName")) {
            user.LogonName = logon->get<std::string>();
        }
        if (const json* display = Member(object, "DisplayName")) {
            user.DisplayName = display->get<std::string>();
        }
        // A client that read the row got the hash empty and may send it back so: an empty or
        // absent hash keeps the stored one.
        if (const json* hash = Member(object, "PasswordHashHexa"); hash != nullptr) {
            if (std::string given = hash->get<std::string>(); !given.empty()) {
                user.PasswordHashHexa = std::move(given);
            }
        }
        if (const json* group = Member(object, "GroupRights")) {
            user.GroupRights = group->get<std::int64_t>();
        }
    } catch (const json::exception&) {
        return false;
    }
    return true;
}

// A row nests no deeper than its members: a deeper body is refused before a parser spends
// memory on it.
constexpr int MaxRowDepth = 8;

std::optional<json> ObjectOf(const std::string& body) {
    if (NestedDeeperThan(body, MaxRowDepth)) {
        return std::nullopt;
    }
    // With exceptions turned off, text that is not JSON comes back as a discarded value, which the
    // next test refuses along with arrays and plain values.
    json object = json::parse(body, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        return std::nullopt;
    }
    return object;
}

// A row as it is answered: the login proof needs only the password's hash, so no answer carries
// it, whoever asks.
std::string AnsweredUserJson(TAuthUser user) {
    // The row was passed by value, so the stored hash stays as it is.
    user.PasswordHashHexa.clear();
    return TUserStore::UserJson(user);
}

// The two overloads let the generic lambdas in List treat users and groups alike.
std::string AnsweredJson(const TAuthUser& user) {
    return AnsweredUserJson(user);
}

std::string AnsweredJson(const TAuthGroup& group) {
    return TUserStore::GroupJson(group);
}

// The pointer leads into the store's own vector: use it only with the lock held and before the
// rows change.
template <typename TRow> const TRow* RowById(const std::vector<TRow>& rows, std::int64_t rowId) {
    for (const TRow& row : rows) {
        if (row.RowID == rowId) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace

const char* TTableEndpoint::TableName(std::size_t table) {
    // table must be less than TableCount().
    return TableNames[table];
}

std::size_t TTableEndpoint::TableCount() {
    return std::size(TableNames);
}

std::optional<std::size_t> TTableEndpoint::TableOf(const std::string& lowerPath) {
    // Without a slash find gives npos and substr takes the whole path. The names are compared
    // exactly, so the path must already be in lower case.
    const std::string table = lowerPath.substr(0, lowerPath.find('/'));
    if (table == "authgroup") {
        return GroupTable;
    }
    if (table == "authuser") {
        return UserTable;
    }
    return std::nullopt;
}

TRestResponse TTableEndpoint::Answer(const TRestRequest& request, const std::string& lowerPath,
                                     const std::string& query, std::int64_t groupId) {
    // The table, the row id and the method are checked before the rights, so a malformed request
    // gets 400 whatever the group may do. The body is parsed only after the rights have been
    // granted.
    const std::optional<std::size_t> table = TableOf(lowerPath);
    if (!table) {
        return ErrorResponse(400, "");
    }
    const std::optional<std::int64_t> rowId = RowIdOf(lowerPath);
    if (rowId && *rowId < 0) {
        return ErrorResponse(400, "");
    }
    TTableVerb verb = TTableVerb::tvGet;
    if (request.Method == "POST") {
        verb = TTableVerb::tvPost;
    } else if (request.Method == "PUT") {
        verb = TTableVerb::tvPut;
    } else if (request.Method == "DELETE") {
        verb = TTableVerb::tvDelete;
    } else if (request.Method != "GET") {
        return ErrorResponse(400, "");
    }
    if (!Allowed(verb, *table, groupId)) {
        // Refused as the platform refuses it: 403, which its clients take for a failed
        // authentication.
        return ErrorResponse(403, "");
    }
    // A POST must not name a row, since the store gives the new id; PUT and DELETE must name one,
    // so a DELETE of "authuser" is refused rather than taken for the whole table.
    switch (verb) {
    case TTableVerb::tvGet:
        return Get(*table, rowId, query);
    case TTableVerb::tvPost:
        return rowId ? ErrorResponse(400, "") : Post(*table, request.Body);
    case TTableVerb::tvPut:
        return rowId ? Put(*table, *rowId, request.Body) : ErrorResponse(400, "");
    case TTableVerb::tvDelete:
        return rowId ? Delete(*table, *rowId) : ErrorResponse(400, "");
    }
    return ErrorResponse(400, "");
}

bool TTableEndpoint::Allowed(TTableVerb verb, std::size_t table, std::int64_t groupId) const {
    // The group's rights as they stand now: a group changed over REST counts at once.
    const std::shared_lock lock(FLock);
    const TAuthGroup* group = FUsers.FindGroup(groupId);
    // A session whose group has been removed is allowed nothing.
    return group != nullptr && TTableRights::Parse(group->AccessRights).Allows(verb, table);
}

TRestResponse TTableEndpoint::AnswerStatement(const std::string& body, std::int64_t groupId) {
    const std::optional<TTableStatement> statement = ParseTableStatement(body);
    // A statement may spell the table in any case, while TableOf wants lower case. A statement
    // that does not parse and one for an unknown table both end in 400.
    const std::optional<std::size_t> table =
        statement ? TableOf(core::LowerAscii(statement->Table)) : std::nullopt;
    if (!table) {
        return ErrorResponse(400, "");
    }
    if (!Allowed(TTableVerb::tvGet, *table, groupId)) {
        return ErrorResponse(403, "");
    }
    const std::shared_lock lock(FLock);
    return List(*table, statement->Query);
}

TRestResponse TTableEndpoint::Get(std::size_t table, std::optional<std::int64_t> rowId,
                                  const std::string& query) {
    const std::shared_lock lock(FLock);
    if (rowId && table == GroupTable) {
        const TAuthGroup* group = RowById(FUsers.Groups(), *rowId);
        return group != nullptr ? JsonResponse(TUserStore::GroupJson(*group))
                                : ErrorResponse(404, "");
    }
    if (rowId) {
        const TAuthUser* user = RowById(FUsers.Users(), *rowId);
        return user != nullptr ? JsonResponse(AnsweredUserJson(*user)) : ErrorResponse(404, "");
    }
    // The parameters count only for a list; a GET of one row ignores them. QueryPairs splits them
    // and TableQueryOfParameters refuses those it does not take.
    const std::optional<TTableQuery> asked = TableQueryOfParameters(QueryPairs(query));
    return asked ? List(table, *asked) : ErrorResponse(400, "");
}

// Called with the lock held.
TRestResponse TTableEndpoint::List(std::size_t table, const TTableQuery& query) const {
    // The rows the query asks for, with the members it asks for; a query naming a member the
    // table lacks is refused.
    const auto answeredRow = [](const auto& row) {
        // The row goes through its answered text, so the hash is already cleared when a condition
        // is tested: a WHERE on it cannot reveal the stored one.
        return nlohmann::ordered_json::parse(AnsweredJson(row));
    };
    // A default-made row stands for the table's list of members, so names are checked the same way
    // when the table is empty.
    const nlohmann::ordered_json blank =
        table == GroupTable ? answeredRow(TAuthGroup{}) : answeredRow(TAuthUser{});
    const auto memberOf = [&blank](const std::string& name) -> std::optional<std::string> {
        // Gives a name as the row's JSON spells it: "logonname" becomes "LogonName", and "id"
        // becomes "RowID", the member that holds the id.
        if (core::SameTextNoCase(name, "ID") || core::SameTextNoCase(name, "RowID")) {
            return std::string("RowID");
        }
        for (const auto& item : blank.items()) {
            if (core::SameTextNoCase(item.key(), name)) {
                return item.key();
            }
        }
        return std::nullopt;
    };
    // Checked before the rows are walked, because Holds is merely false for an unknown member and
    // the answer would be an empty list instead of a 400.
    if (query.Where && !memberOf(query.Where->Member)) {
        return ErrorResponse(400, "");
    }
    for (const std::string& name : query.Members) {
        if (!memberOf(name)) {
            return ErrorResponse(400, "");
        }
    }
    std::vector<nlohmann::ordered_json> rows;
    const auto take = [&](const auto& row) {
        nlohmann::ordered_json whole = answeredRow(row);
        if (!query.Where || query.Where->Holds(whole)) {
            rows.push_back(std::move(whole));
        }
    };
    if (table == GroupTable) {
        std::for_each(FUsers.Groups().begin(), FUsers.Groups().end(), take);
    } else {
        std::for_each(FUsers.Users().begin(), FUsers.Users().end(), take);
    }
    // The count covers the rows that meet the condition, and neither offset nor limit applies to
    // it. Three matches for "count(*)" answer one row, {"count(*)":3}.
    if (query.Count) {
        nlohmann::ordered_json counted = nlohmann::ordered_json::object();
        counted[query.CountName] = rows.size();
        rows = {counted};
    } else {
        // The offset is applied before the limit: of five rows, offset 1 and limit 2 leave the
        // second and third. std::min keeps an offset past the end from erasing beyond it, which
        // leaves an empty list.
        rows.erase(rows.begin(),
                   rows.begin() + static_cast<std::ptrdiff_t>(std::min(query.Offset, rows.size())));
        if (query.Limit && *query.Limit < rows.size()) {
            rows.resize(*query.Limit);
        }
    }
    std::string answer = "[";
    for (nlohmann::ordered_json& row : rows) {
        // ordered_json keeps the order of insertion, so the members come in the order they were
        // asked for.
        if (!query.Count && !query.Members.empty()) {
            nlohmann::ordered_json picked = nlohmann::ordered_json::object();
            for (const std::string& name : query.Members) {
                // Every name passed the check above, so there is a value to take.
                const std::string member = *memberOf(name);
                // The id is answered under the name it was asked by: "id" gives "ID" and "rowid"
                // gives "RowID".
                picked[core::SameTextNoCase(name, "ID") ? "ID" : member] = row[member];
            }
            row = std::move(picked);
        }
        // A size of 1 means that only the bracket has been written, so the first row gets no comma
        // before it. No rows at all give "[]".
        answer += answer.size() == 1 ? "\r\n" : ",\r\n";
        answer += row.dump();
    }
    return JsonResponse(answer + "]");
}

TRestResponse TTableEndpoint::Post(std::size_t table, const std::string& body) {
    // Parsed before the lock is taken, so that a long body does not hold up other requests.
    const std::optional<json> object = ObjectOf(body);
    if (!object) {
        return ErrorResponse(400, "");
    }
    const std::unique_lock lock(FLock);
    // A copy of the whole store, taken before the change, for Saved to put back if writing fails.
    const TUserStore before = FUsers;
    std::optional<std::int64_t> added;
    if (table == GroupTable) {
        TAuthGroup group;
        // Nothing comes back when a member has the wrong type or the store does not take the row;
        // both end in 400.
        added = ApplyTo(group, *object) ? FUsers.AddGroup(group) : std::nullopt;
    } else {
        TAuthUser user;
        added = ApplyTo(user, *object) ? FUsers.AddUser(user) : std::nullopt;
    }
    if (!added) {
        return ErrorResponse(400, "");
    }
    TRestResponse created;
    created.Status = 201;
    // For a new user with the id 7 this is the root followed by "/AuthUser/7".
    created.Headers.emplace_back("Location",
                                 FRoot + "/" + TableNames[table] + "/" + std::to_string(*added));
    return Saved(created, before);
}

TRestResponse TTableEndpoint::Put(std::size_t table, std::int64_t rowId, const std::string& body) {
    const std::optional<json> object = ObjectOf(body);
    if (!object) {
        return ErrorResponse(400, "");
    }
    const std::unique_lock lock(FLock);
    const TUserStore before = FUsers;
    bool replaced = false;
    if (table == GroupTable) {
        const TAuthGroup* kept = RowById(FUsers.Groups(), rowId);
        if (kept == nullptr) {
            return ErrorResponse(404, "");
        }
        // The body is applied to a copy of the stored row: members it does not name keep their
        // values, and a member of the wrong type leaves the store untouched.
        TAuthGroup group = *kept;
        replaced = ApplyTo(group, *object) && FUsers.ReplaceGroup(group);
    } else {
        const TAuthUser* kept = RowById(FUsers.Users(), rowId);
        if (kept == nullptr) {
            return ErrorResponse(404, "");
        }
        TAuthUser user = *kept;
        replaced = ApplyTo(user, *object) && FUsers.ReplaceUser(user);
    }
    return replaced ? Saved(TRestResponse{}, before) : ErrorResponse(400, "");
}

TRestResponse TTableEndpoint::Delete(std::size_t table, std::int64_t rowId) {
    const std::unique_lock lock(FLock);
    const TUserStore before = FUsers;
    const bool removed = table == GroupTable ? FUsers.RemoveGroup(rowId) : FUsers.RemoveUser(rowId);
    if (!removed) {
        return ErrorResponse(404, "");
    }
    // Counting after the removal covers both ways to lose the last manager: removing the account,
    // or removing its group. The count before it lets a store that had no manager to begin with
    // still be changed.
    if (AccountManagers(before) > 0 && AccountManagers(FUsers) == 0) {
        // Nobody could manage the accounts over REST any more.
        FUsers = before;
        return ErrorResponse(409, "the last account that manages the accounts stays");
    }
    return Saved(TRestResponse{}, before);
}

std::size_t TTableEndpoint::AccountManagers(const TUserStore& users) {
    return static_cast<std::size_t>(
        std::count_if(users.Users().begin(), users.Users().end(), [&](const TAuthUser& user) {
            // An account whose group does not exist manages nothing. The group needs all three
            // rights on the user table; with one missing, its accounts are not counted.
            const TAuthGroup* group = users.FindGroup(user.GroupRights);
            if (group == nullptr) {
                return false;
            }
            const TTableRights rights = TTableRights::Parse(group->AccessRights);
            return rights.Allows(TTableVerb::tvPost, UserTable) &&
                   rights.Allows(TTableVerb::tvPut, UserTable) &&
                   rights.Allows(TTableVerb::tvDelete, UserTable);
        }));
}

// Called with the lock held: the store is written with the change it holds. When it cannot be
// written the change is undone, so that what answers is what is in effect and what quit writes.
TRestResponse TTableEndpoint::Saved(TRestResponse answer, const TUserStore& before) {
    // With no function to save by, the change stays in memory and counts as made.
    if (FSaved) {
        try {
            FSaved();
        } catch (const std::exception& e) {
            // The caller still holds the exclusive lock, so no reader that takes the lock sees the
            // change that is undone here.
            FUsers = before;
            return ErrorResponse(500, std::string(e.what()) + "; nothing was changed");
        }
    }
    // Reached only by changes that stay. Relaxed order is enough, as the number is read by itself
    // and no other data is published through it.
    FChanges.fetch_add(1, std::memory_order_relaxed);
    return answer;
}

} // namespace tal::service::rest
