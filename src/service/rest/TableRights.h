// A group's rights on the model's tables, from its AccessRights text "R,GET,POST,PUT,DELETE":
// after the services' bit set R come four lists of tables (each table as its index in the model
// plus one, or a range "a-b"), each ended by 0; "1-256,0" is every table, a lone "0" none.
#pragma once

#include <array>
#include <bitset>
#include <string>

namespace tal::service::rest {

enum class TTableVerb { tvGet = 0, tvPost = 1, tvPut = 2, tvDelete = 3 };

class TTableRights {
public:
    // A text it cannot read grants nothing.
    static TTableRights Parse(const std::string& accessRights);
    // tableIndex: the table's index in the model (AuthGroup 0, AuthUser 1).
    bool Allows(TTableVerb verb, std::size_t tableIndex) const;

private:
    static constexpr std::size_t TableSlots = 256;
    std::array<std::bitset<TableSlots>, 4> FTables;
};

} // namespace tal::service::rest
