// The model's two tables over REST, as the platform serves them to a signed session: GET of
// "<root>/AuthUser?select=*" (every row; "select=ID,LogonName": those members), of
// "<root>/AuthUser/3" (one row), POST of a new row,
// PUT of a row's members, DELETE of a row; the same for AuthGroup. Each verb needs the table in
// the session's group's rights for it (Admin: all; Supervisor: GET only on these two; User,
// Guest: none), else 403 (as the platform refuses it). A change is written to the store at
// once, and undone when it cannot be. No answer carries a password's hash. The last account
// that may manage the accounts cannot be removed, nor its group (409).
#pragma once

#include "service/rest/RestTypes.h"
#include "service/rest/TableQuery.h"
#include "service/rest/TableRights.h"
#include "service/rest/UserStore.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>

namespace tal::service::rest {

class TTableEndpoint {
public:
    // lock: guards users for every reader of the store; saved: writes the store after a change
    // (under the lock), throwing std::runtime_error when it cannot.
    TTableEndpoint(TUserStore& users, std::shared_mutex& lock, std::string root,
                   std::function<void()> saved)
        : FUsers(users), FLock(lock), FRoot(std::move(root)), FSaved(std::move(saved)) {}

    // The index of the table that a lower-case path names ("authuser", "authgroup/3"), or
    // nothing for another path.
    static std::optional<std::size_t> TableOf(const std::string& lowerPath);
    // The table's name as the model spells it ("AuthUser"); TableCount() of them.
    static const char* TableName(std::size_t table);
    static std::size_t TableCount();

    // lowerPath: the path under the root, lower-cased; groupId: the session's group.
    TRestResponse Answer(const TRestRequest& request, const std::string& lowerPath,
                         const std::string& query, std::int64_t groupId);
    // A list asked by a statement in the body of a GET of the root ("SELECT … FROM AuthUser
    // WHERE …"), as the platform's clients ask for one.
    TRestResponse AnswerStatement(const std::string& body, std::int64_t groupId);
    // How many changes the tables took since the start: the platform's clients learn from
    // the Server-InternalState header that theirs are out of date.
    std::uint64_t Changes() const { return FChanges.load(std::memory_order_relaxed); }

private:
    TRestResponse Get(std::size_t table, std::optional<std::int64_t> rowId,
                      const std::string& query);
    TRestResponse List(std::size_t table, const TTableQuery& query) const;
    bool Allowed(TTableVerb verb, std::size_t table, std::int64_t groupId) const;
    TRestResponse Post(std::size_t table, const std::string& body);
    TRestResponse Put(std::size_t table, std::int64_t rowId, const std::string& body);
    TRestResponse Delete(std::size_t table, std::int64_t rowId);
    TRestResponse Saved(TRestResponse answer, const TUserStore& before);
    // The accounts whose group may add, change and remove accounts.
    static std::size_t AccountManagers(const TUserStore& users);

    TUserStore& FUsers;
    std::shared_mutex& FLock;
    std::string FRoot;
    std::function<void()> FSaved;
    std::atomic<std::uint64_t> FChanges{0};
};

} // namespace tal::service::rest
