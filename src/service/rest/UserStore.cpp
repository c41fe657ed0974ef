/*
 * Holds the accounts in two vectors, filled from a JSON file, changed in memory and written back
 * as a whole. Load comes first, then SeedIfEmpty, which acts on what Load found; edits and
 * SetPassword follow, and SaveIfModified ends the cycle. Two flags steer the writing: FModified
 * says that there is something to write, and FLoadedWhole says that the file on disk holds nothing
 * beyond what was loaded. While the latter is false, the old file is kept under a backup name
 * before it is replaced.
 */
#include "service/rest/UserStore.h"

#include "core/DurableFile.h"
#include "core/LocalTime.h"
#include "core/OwnerOnly.h"
#include "core/Text.h"

#include "service/rest/JsonText.h"
#include "service/rest/SessionCrypto.h"
#include "service/rest/StoreFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>

namespace tal::service::rest {

namespace {

using json = nlohmann::json;

// RowID wins over ID. A member that is not an integer counts as absent, so {"RowID":"5","ID":7}
// gives 7; with neither the id is 0.
std::int64_t RowIdOf(const json& row) {
    if (row.contains("RowID") && row["RowID"].is_number_integer()) {
        return row["RowID"].get<std::int64_t>();
    }
    if (row.contains("ID") && row["ID"].is_number_integer()) {
        return row["ID"].get<std::int64_t>();
    }
    return 0;
}

// A member that is absent, null or of a type that does not convert yields the fallback, so one odd
// member does not cost the row or the load.
template <typename T> T MemberOr(const json& row, const char* name, T fallback) {
    if (!row.contains(name) || row[name].is_null()) {
        return fallback;
    }
    try {
        return row[name].get<T>();
    } catch (const json::exception&) {
        return fallback;
    }
}

std::runtime_error SystemFailure(const std::string& what, int error) {
    return std::runtime_error(what + ": " + std::strerror(error));
}

// Keeps a file as "<name>.<local date and time>.bak" (a counter added when that exists), by
// renaming it or, with copy, by copying it (owner-only); answers the backup's name.
std::string KeepAside(const std::string& name, bool copy) {
    // The time is taken once, so later attempts differ in the counter alone: ".bak" is tried
    // first, then "-1.bak", "-2.bak" and so on.
    const std::time_t now = std::time(nullptr);
    const std::string stamp =
        core::FormatLocalTime(std::chrono::system_clock::from_time_t(now), "%Y%m%d-%H%M%S");
    for (int attempt = 0;; ++attempt) {
        std::string backup = name + "." + stamp;
        if (attempt > 0) {
            backup += "-" + std::to_string(attempt);
        }
        backup += ".bak";
        if (copy) {
            if (const int error = core::CopyOwnerOnly(name, backup); error == 0) {
                return backup;
            } else {
                // Both ways of keeping the file return their error number; storing it in errno
                // lets the one check below serve both.
                errno = error;
            }
        } else if (const int error = RenameWithoutReplacing(name, backup); error == 0) {
            return backup;
        } else {
            errno = error;
        }
        // A taken name is the one failure worth another attempt. Any other error ends the loop at
        // once, and so does the 101st taken name.
        if (errno != EEXIST || attempt >= 100) {
            throw SystemFailure("cannot keep a backup of the user store " + name, errno);
        }
    }
}

std::string MoveAside(const std::string& name) {
    return KeepAside(name, false);
}

} // namespace

// Reads the text before the first comma, or the whole text when there is none. "14,3-256,…" gives
// 14, which has bit 1 set, so the answer is yes; "0,…" gives no. Text that is empty, out of range
// or followed by other characters ("14x") gives no as well.
bool TAuthGroup::MayCallServices() const {
    const std::size_t comma = AccessRights.find(',');
    const std::string first = AccessRights.substr(0, comma);
    try {
        std::size_t used = 0;
        const long rights = std::stol(first, &used);
        return used == first.size() && (rights & 2) != 0;
    } catch (const std::exception&) {
        return false;
    }
}

void TUserStore::Load(const std::string& path) {
    std::string text;
    // FLoadedWhole stays true here: there is no file whose entries could be lost.
    if (!ReadStoreFile(path, text)) {
        return;
    }
    json document;
    try {
        document = json::parse(text);
    } catch (const json::exception& e) {
        throw std::runtime_error(path + " is not a user store: " + e.what());
    }
    if (!document.is_array()) {
        throw std::runtime_error(path + " is not a user store");
    }
    // The layout is an array of objects with one member each, the table's name with its rows.
    // Tables read before a stop are kept.
    for (const json& table : document) {
        if (!table.is_object() || table.size() != 1) {
            FLoadedWhole = false;
            break;
        }
        const auto member = table.begin();
        const std::string& name = member.key();
        const json& rows = member.value();
        if (!rows.is_array() || (name != "AuthGroup" && name != "AuthUser")) {
            FLoadedWhole = false;
            break; // the platform stops at a table it does not know
        }
        for (const json& row : rows) {
            // Unlike an unknown table, a bad row does not end the loading: the rows after it are
            // still read, and the flag records the loss.
            if (!row.is_object()) {
                FLoadedWhole = false;
                continue;
            }
            if (name == "AuthGroup") {
                // The values follow the order in which the struct declares its fields; a field
                // added to the struct in between would shift them.
                FGroups.push_back({RowIdOf(row), MemberOr<std::string>(row, "Ident", ""),
                                   MemberOr<std::int32_t>(row, "SessionTimeout", 0),
                                   MemberOr<std::string>(row, "AccessRights", "")});
            } else {
                FUsers.push_back({RowIdOf(row), MemberOr<std::string>(row, "LogonName", ""),
                                  MemberOr<std::string>(row, "DisplayName", ""),
                                  MemberOr<std::string>(row, "PasswordHashHexa", ""),
                                  MemberOr<std::int64_t>(row, "GroupRights", 0)});
            }
        }
    }
    // Searches walk from the front, so they meet lower ids first. New rows take an id above the
    // highest and are appended, which keeps this order without sorting again.
    auto byRowId = [](const auto& a, const auto& b) { return a.RowID < b.RowID; };
    std::sort(FGroups.begin(), FGroups.end(), byRowId);
    std::sort(FUsers.begin(), FUsers.end(), byRowId);
}

void TUserStore::SeedIfEmpty(const std::string& initialPassword) {
    if (!FGroups.empty()) {
        return;
    }
    // The rights texts are what TTableRights::Parse reads. For Supervisor, GET covers every table,
    // while the other verbs start at "3", index 2, and so leave out AuthGroup and AuthUser. Guest
    // has a GET list and three lone zeros: it may read from index 2 on and change nothing.
    FGroups = {{1, "Admin", 10, "47,1-256,0,1-256,0,1-256,0,1-256,0"},
               {2, "Supervisor", 60, "46,1-256,0,3-256,0,3-256,0,3-256,0"},
               {3, "User", 60, "14,3-256,0,3-256,0,3-256,0,3-256,0"},
               {4, "Guest", 60, "0,3-256,0,0,0,0"}};
    // Users already loaded are kept as they are, with their passwords, even though the groups are
    // new.
    if (FUsers.empty()) {
        const std::string hash = PasswordHashHexa(initialPassword);
        // The last number is GroupRights, the RowID of a group seeded above: Admin's user belongs
        // to group 1, and so on. No user is made for Guest.
        FUsers = {{1, "Admin", "Admin", hash, 1},
                  {2, "Supervisor", "Supervisor", hash, 2},
                  {3, "User", "User", hash, 3}};
    }
    // Marks the seeded rows for writing; without it SaveIfModified would leave them in memory
    // alone.
    FModified = true;
}

std::string TUserStore::GroupJson(const TAuthGroup& group) {
    return "{\"RowID\":" + std::to_string(group.RowID) + ",\"Ident\":" + JsonString(group.Ident) +
           ",\"SessionTimeout\":" + std::to_string(group.SessionTimeout) +
           ",\"AccessRights\":" + JsonString(group.AccessRights) + "}";
}

std::string TUserStore::UserJson(const TAuthUser& user) {
    return "{\"RowID\":" + std::to_string(user.RowID) +
           ",\"LogonName\":" + JsonString(user.LogonName) +
           ",\"DisplayName\":" + JsonString(user.DisplayName) +
           ",\"PasswordHashHexa\":" + JsonString(user.PasswordHashHexa) +
           ",\"GroupRights\":" + std::to_string(user.GroupRights) + ",\"Data\":null}";
}

// The separator goes before each row, with a comma from the second on, so an empty table comes out
// as "[]" and Load can read it back. The line ends are mixed on purpose of the layout: "\r\n"
// before a row, "\n" after a table.
std::string TUserStore::Serialize() const {
    std::string out = "[{\"AuthGroup\":[";
    for (std::size_t i = 0; i < FGroups.size(); ++i) {
        out += i == 0 ? "\r\n" : ",\r\n";
        out += GroupJson(FGroups[i]);
    }
    out += "]\n},{\"AuthUser\":[";
    for (std::size_t i = 0; i < FUsers.size(); ++i) {
        out += i == 0 ? "\r\n" : ",\r\n";
        out += UserJson(FUsers[i]);
    }
    out += "]\n}]";
    return out;
}

namespace {

// One above the highest id, not the first gap: 1, 2, 4 gives 5, and an empty table starts at 1.
template <typename TRow> std::int64_t NextRowId(const std::vector<TRow>& rows) {
    std::int64_t last = 0;
    for (const TRow& row : rows) {
        last = std::max(last, row.RowID);
    }
    return last + 1;
}

// The row with the id in except is not compared, so replacing a row without changing its name, or
// changing just its case, is not refused as a duplicate. nameOf picks the field, which lets groups
// and users share the check.
template <typename TRow, typename TName>
bool NameTaken(const std::vector<TRow>& rows, const std::string& name, std::int64_t except,
               TName nameOf) {
    return std::any_of(rows.begin(), rows.end(), [&](const TRow& row) {
        return row.RowID != except && core::SameTextNoCase(nameOf(row), name);
    });
}

// Overwrites the whole row in place, so its position holds, and fields the caller left at their
// defaults replace the old values.
template <typename TRow> bool ReplaceRow(std::vector<TRow>& rows, const TRow& row) {
    for (TRow& kept : rows) {
        if (kept.RowID == row.RowID) {
            kept = row;
            return true;
        }
    }
    return false;
}

template <typename TRow> bool RemoveRow(std::vector<TRow>& rows, std::int64_t rowId) {
    return std::erase_if(rows, [rowId](const TRow& row) { return row.RowID == rowId; }) > 0;
}

} // namespace

std::optional<std::int64_t> TUserStore::AddGroup(TAuthGroup group) {
    const auto ident = [](const TAuthGroup& row) { return row.Ident; };
    if (group.Ident.empty() || NameTaken(FGroups, group.Ident, 0, ident)) {
        return std::nullopt;
    }
    // Whatever id the caller put in the row is overwritten; the group is a copy, so the caller
    // learns the new id from the answer.
    group.RowID = NextRowId(FGroups);
    FGroups.push_back(group);
    FModified = true;
    return group.RowID;
}

std::optional<std::int64_t> TUserStore::AddUser(TAuthUser user) {
    const auto logon = [](const TAuthUser& row) { return row.LogonName; };
    if (user.LogonName.empty() || NameTaken(FUsers, user.LogonName, 0, logon)) {
        return std::nullopt;
    }
    user.RowID = NextRowId(FUsers);
    FUsers.push_back(user);
    FModified = true;
    return user.RowID;
}

bool TUserStore::ReplaceGroup(const TAuthGroup& group) {
    const auto ident = [](const TAuthGroup& row) { return row.Ident; };
    // The order matters: ReplaceRow both looks for the row and changes it, so it must come last,
    // after the name has passed.
    if (group.Ident.empty() || NameTaken(FGroups, group.Ident, group.RowID, ident) ||
        !ReplaceRow(FGroups, group)) {
        return false;
    }
    FModified = true;
    return true;
}

bool TUserStore::ReplaceUser(const TAuthUser& user) {
    const auto logon = [](const TAuthUser& row) { return row.LogonName; };
    if (user.LogonName.empty() || NameTaken(FUsers, user.LogonName, user.RowID, logon) ||
        !ReplaceRow(FUsers, user)) {
        return false;
    }
    FModified = true;
    return true;
}

bool TUserStore::RemoveGroup(std::int64_t rowId) {
    const bool removed = RemoveRow(FGroups, rowId);
    // The old mark is carried over: a removal that finds nothing must not clear a change made
    // earlier.
    FModified = FModified || removed;
    return removed;
}

bool TUserStore::RemoveUser(std::int64_t rowId) {
    const bool removed = RemoveRow(FUsers, rowId);
    FModified = FModified || removed;
    return removed;
}

std::optional<std::string> TUserStore::KeepCopyIfPartial(const std::string& path) {
    if (FLoadedWhole) {
        return std::nullopt;
    }
    // The path is resolved first so that the backup is made from the file a link points to, and
    // lies beside it.
    const std::string target = StoreTarget(path);
    if (std::error_code absent; !std::filesystem::exists(target, absent)) {
        return std::nullopt;
    }
    const std::string backup = KeepAside(target, true);
    // LoadedWhole answers true from here on, so a caller that wants to know about skipped entries
    // must ask before this call or use the returned name. SaveIfModified will then make no second
    // backup.
    FLoadedWhole = true; // kept: writing the file over at quit loses nothing
    return backup;
}

bool TUserStore::SaveIfModified(const std::string& path,
                                const std::function<void(const std::string&)>& notice) {
    // An unchanged store is not written even when it was loaded in part; the file then stays in
    // place with all its entries.
    if (!FModified) {
        return false;
    }
    const std::string target = StoreTarget(path);
    // The text is built from memory before the replacing begins. The old file is moved aside in
    // the callback, and a failure there throws out of it as an exception.
    core::ReplaceFileDurably(target, Serialize(), 0600, "the user store", [&] {
        if (std::error_code absent; !FLoadedWhole && std::filesystem::exists(target, absent)) {
            const std::string backup = MoveAside(target);
            if (notice) {
                notice("the user store " + target + " held entries that were not loaded; kept as " +
                       backup);
            }
        }
    });
    // Reached when the replacing did not throw. After a failure both flags keep their values, so a
    // later call tries again and still protects the old file.
    FModified = false;
    FLoadedWhole = true;
    return true;
}

// The pointer leads into FUsers, so adding or removing users can leave it dangling; use it before
// the next edit. "12" is tried as row id 12 and, when no row has it, as the logon name "12". "0"
// matches no id, and "-1" is not all digits, so both are looked up as names.
const TAuthUser* TUserStore::FindUser(const std::string& userName) const {
    if (!userName.empty() && std::all_of(userName.begin(), userName.end(), [](char c) {
            // The cast is needed because isdigit is undefined for negative values, which bytes of
            // non-ASCII names can have where char is signed.
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        })) {
        try {
            const std::int64_t id = std::stoll(userName);
            for (const TAuthUser& user : FUsers) {
                if (id > 0 && user.RowID == id) {
                    return &user;
                }
            }
        } catch (const std::exception&) {
            // too long for a row id: a name then
        }
    }
    for (const TAuthUser& user : FUsers) {
        if (core::SameTextNoCase(user.LogonName, userName)) {
            return &user;
        }
    }
    return nullptr;
}

bool TUserStore::SetPassword(const std::string& userName, const std::string& password) {
    const TAuthUser* found = FindUser(userName);
    if (found == nullptr) {
        return false;
    }
    // FindUser gives a pointer to const, so the loop finds the same element again by its address
    // to change it. This keeps the lookup rules in one place.
    for (TAuthUser& user : FUsers) {
        if (&user == found) {
            user.PasswordHashHexa = PasswordHashHexa(password);
            FModified = true;
        }
    }
    return true;
}

// The hash depends on the password alone, not on the account, so a single hash can be compared
// with all users. Case is ignored because the stored hexadecimal digits may be written in either
// case.
std::vector<std::string> TUserStore::AccountsWithPassword(const std::string& password) const {
    const std::string hash = PasswordHashHexa(password);
    std::vector<std::string> names;
    for (const TAuthUser& user : FUsers) {
        if (core::SameTextNoCase(user.PasswordHashHexa, hash)) {
            names.push_back(user.LogonName);
        }
    }
    return names;
}

// Answers null when no group has the id, which a user's GroupRights may well name, so callers must
// check. The pointer is good until the groups are next added to or removed from.
const TAuthGroup* TUserStore::FindGroup(std::int64_t rowId) const {
    for (const TAuthGroup& group : FGroups) {
        if (group.RowID == rowId) {
            return &group;
        }
    }
    return nullptr;
}

} // namespace tal::service::rest
