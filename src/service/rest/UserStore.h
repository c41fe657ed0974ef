// The users and groups that may open web sessions, kept in "test.json" in the layout the
// original platform writes: loaded at start, seeded when there are no groups, written back at a
// clean shutdown only when something changed, readable by its owner only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tal::service::rest {

struct TAuthGroup {
    std::int64_t RowID = 0;
    std::string Ident;
    std::int32_t SessionTimeout = 0; // minutes
    std::string AccessRights;        // "R,GET,POST,PUT,DELETE"

    // Bit 1 of R: the group may call interface services.
    bool MayCallServices() const;
};

struct TAuthUser {
    std::int64_t RowID = 0;
    std::string LogonName;
    std::string DisplayName;
    std::string PasswordHashHexa;
    std::int64_t GroupRights = 0;
};

class TUserStore {
public:
    // The platform's stock password of the seeded accounts, the default of the setting that
    // replaces it.
    static constexpr const char* StockSeedPassword = "synopse";

    // Reads a store file; a missing file is an empty store. Loading stops at a table it does not
    // know, as the platform's loader does. Throws std::runtime_error, naming the file and the
    // system's reason, for a file that exists but cannot be read or is not JSON: start-up must
    // not go on to seed and later overwrite it.
    void Load(const std::string& path);
    // Adds the platform's four groups when there is no group, and its three users (with this
    // password) when there is no user.
    void SeedIfEmpty(const std::string& initialPassword);
    // The file's bytes, in the platform's layout.
    std::string Serialize() const;
    // Writes the file (owner read/write only, replacing it whole through a fresh temporary
    // beside it) when something changed since it was loaded; answers whether it wrote. A file
    // that did not load whole is first moved aside to a dated backup, told through notice. A
    // symbolic link is written through to its target. Throws std::runtime_error naming the file
    // and the system's reason.
    bool SaveIfModified(const std::string& path,
                        const std::function<void(const std::string&)>& notice = {});
    // A file that did not load whole is copied now to a dated backup, whose name is answered (so
    // that the start can say where the user's entries are kept); nothing when it loaded whole.
    // Throws std::runtime_error naming the file and the system's reason.
    std::optional<std::string> KeepCopyIfPartial(const std::string& path);
    // False when the file held entries that loading skipped (an unknown table and all after it,
    // a row that is not an object): writing it back would lose them.
    bool LoadedWhole() const { return FLoadedWhole; }

    // Gives the account (found as FindUser finds it) a new password; false when there is none.
    bool SetPassword(const std::string& userName, const std::string& password);
    // By logon name without regard to case, or, for a positive number, by row id first.
    const TAuthUser* FindUser(const std::string& userName) const;
    const TAuthGroup* FindGroup(std::int64_t rowId) const;
    // The logon names of the accounts whose password is this one.
    std::vector<std::string> AccountsWithPassword(const std::string& password) const;
    const std::vector<TAuthGroup>& Groups() const { return FGroups; }
    // The row's JSON object as the platform writes it, in the file and over REST.
    static std::string GroupJson(const TAuthGroup& group);
    static std::string UserJson(const TAuthUser& user);
    // Row edits (the tables over REST); each change marks the store modified. A new row takes
    // the next row id, answered; nothing when refused: an empty or taken name (Ident, LogonName
    // without regard to case). Replace and Remove answer false when there is no such row.
    std::optional<std::int64_t> AddGroup(TAuthGroup group);
    std::optional<std::int64_t> AddUser(TAuthUser user);
    bool ReplaceGroup(const TAuthGroup& group);
    bool ReplaceUser(const TAuthUser& user);
    bool RemoveGroup(std::int64_t rowId);
    bool RemoveUser(std::int64_t rowId);
    const std::vector<TAuthUser>& Users() const { return FUsers; }
    bool Modified() const { return FModified; }

private:
    std::vector<TAuthGroup> FGroups;
    std::vector<TAuthUser> FUsers;
    bool FModified = false;
    bool FLoadedWhole = true;
};

} // namespace tal::service::rest
