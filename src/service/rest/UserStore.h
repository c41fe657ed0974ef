// The users and groups that may open web sessions, kept in "test.json" in the layout the
// original platform writes: loaded at start, seeded when there are no groups, written back at a
// clean shutdown only when something changed, readable by its owner only.
#pragma once

#include <cstdint>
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
    // know, as the platform's loader does. Throws std::runtime_error for a file that is not JSON.
    void Load(const std::string& path);
    // Adds the platform's four groups when there is no group, and its three users (with this
    // password) when there is no user.
    void SeedIfEmpty(const std::string& initialPassword);
    // The file's bytes, in the platform's layout.
    std::string Serialize() const;
    // Writes the file (owner read/write only, replacing it whole) when something changed since
    // it was loaded; answers whether it wrote.
    bool SaveIfModified(const std::string& path);

    // By logon name without regard to case, or, for a positive number, by row id first.
    const TAuthUser* FindUser(const std::string& userName) const;
    const TAuthGroup* FindGroup(std::int64_t rowId) const;
    const std::vector<TAuthGroup>& Groups() const { return FGroups; }
    const std::vector<TAuthUser>& Users() const { return FUsers; }
    bool Modified() const { return FModified; }

private:
    std::vector<TAuthGroup> FGroups;
    std::vector<TAuthUser> FUsers;
    bool FModified = false;
};

} // namespace tal::service::rest
