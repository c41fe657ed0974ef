#include "service/rest/UserStore.h"

#include "service/rest/JsonText.h"
#include "service/rest/SessionCrypto.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tal::service::rest {

namespace {

using json = nlohmann::json;

std::int64_t RowIdOf(const json& row) {
    if (row.contains("RowID") && row["RowID"].is_number_integer()) {
        return row["RowID"].get<std::int64_t>();
    }
    if (row.contains("ID") && row["ID"].is_number_integer()) {
        return row["ID"].get<std::int64_t>();
    }
    return 0;
}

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

bool SameTextNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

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
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return;
    }
    std::stringstream text;
    text << in.rdbuf();
    json document;
    try {
        document = json::parse(text.str());
    } catch (const json::exception& e) {
        throw std::runtime_error(path + " is not a user store: " + e.what());
    }
    if (!document.is_array()) {
        throw std::runtime_error(path + " is not a user store");
    }
    for (const json& table : document) {
        if (!table.is_object() || table.size() != 1) {
            break;
        }
        const auto member = table.begin();
        const std::string name = member.key();
        const json& rows = member.value();
        if (!rows.is_array() || (name != "AuthGroup" && name != "AuthUser")) {
            break; // the platform stops at a table it does not know
        }
        for (const json& row : rows) {
            if (!row.is_object()) {
                continue;
            }
            if (name == "AuthGroup") {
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
    auto byRowId = [](const auto& a, const auto& b) { return a.RowID < b.RowID; };
    std::sort(FGroups.begin(), FGroups.end(), byRowId);
    std::sort(FUsers.begin(), FUsers.end(), byRowId);
}

void TUserStore::SeedIfEmpty(const std::string& initialPassword) {
    if (!FGroups.empty()) {
        return;
    }
    FGroups = {{1, "Admin", 10, "47,1-256,0,1-256,0,1-256,0,1-256,0"},
               {2, "Supervisor", 60, "46,1-256,0,3-256,0,3-256,0,3-256,0"},
               {3, "User", 60, "14,3-256,0,3-256,0,3-256,0,3-256,0"},
               {4, "Guest", 60, "0,3-256,0,0,0,0"}};
    if (FUsers.empty()) {
        const std::string hash = PasswordHashHexa(initialPassword);
        FUsers = {{1, "Admin", "Admin", hash, 1},
                  {2, "Supervisor", "Supervisor", hash, 2},
                  {3, "User", "User", hash, 3}};
    }
    FModified = true;
}

std::string TUserStore::Serialize() const {
    std::string out = "[{\"AuthGroup\":[";
    for (std::size_t i = 0; i < FGroups.size(); ++i) {
        const TAuthGroup& group = FGroups[i];
        out += i == 0 ? "\r\n" : ",\r\n";
        out += "{\"RowID\":" + std::to_string(group.RowID) +
               ",\"Ident\":" + JsonString(group.Ident) +
               ",\"SessionTimeout\":" + std::to_string(group.SessionTimeout) +
               ",\"AccessRights\":" + JsonString(group.AccessRights) + "}";
    }
    out += "]\n},{\"AuthUser\":[";
    for (std::size_t i = 0; i < FUsers.size(); ++i) {
        const TAuthUser& user = FUsers[i];
        out += i == 0 ? "\r\n" : ",\r\n";
        out += "{\"RowID\":" + std::to_string(user.RowID) +
               ",\"LogonName\":" + JsonString(user.LogonName) +
               ",\"DisplayName\":" + JsonString(user.DisplayName) +
               ",\"PasswordHashHexa\":" + JsonString(user.PasswordHashHexa) +
               ",\"GroupRights\":" + std::to_string(user.GroupRights) + ",\"Data\":null}";
    }
    out += "]\n}]";
    return out;
}

bool TUserStore::SaveIfModified(const std::string& path) {
    if (!FModified) {
        return false;
    }
    const std::string temporary = path + ".part";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + temporary);
    }
    const std::string bytes = Serialize();
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            throw std::runtime_error("cannot write " + temporary);
        }
        written += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, 0600);
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot replace " + path);
    }
    FModified = false;
    return true;
}

const TAuthUser* TUserStore::FindUser(const std::string& userName) const {
    if (!userName.empty() && std::all_of(userName.begin(), userName.end(), [](char c) {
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
        if (SameTextNoCase(user.LogonName, userName)) {
            return &user;
        }
    }
    return nullptr;
}

const TAuthGroup* TUserStore::FindGroup(std::int64_t rowId) const {
    for (const TAuthGroup& group : FGroups) {
        if (group.RowID == rowId) {
            return &group;
        }
    }
    return nullptr;
}

} // namespace tal::service::rest
