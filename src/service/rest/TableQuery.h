// What a list of an accounts table may ask, as the platform's in-memory tables take it: the
// members ("select": names, "*", or "count(*)"; the ids alone when absent), one member compared
// to one value ("where": = <> < <= > >=, the value a number, a quoted text or an inlined
// parameter :(…):), and a window ("results" rows from "startIndex"). Anything beyond — another
// parameter, two conditions, an order — is refused: a parameter is never ignored.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tal::service::rest {

enum class TCompare { cmEqual, cmNotEqual, cmLess, cmLessOrEqual, cmGreater, cmGreaterOrEqual };

struct TRowCondition {
    std::string Member; // as asked; "ID" and "RowID" both name the row's id
    TCompare Compare = TCompare::cmEqual;
    std::variant<std::int64_t, std::string> Value;

    // Whether a row (its members as answered) meets the condition; text compares without regard
    // to case, as the platform's text members are collated. A member the row lacks meets none.
    bool Holds(const nlohmann::ordered_json& row) const;
};

struct TTableQuery {
    bool Count = false;    // "count(*)": one row with the number of rows met
    std::string CountName; // the member of that row: "count(*)" as the query spells it
    std::vector<std::string> Members; // empty: every member ("*")
    std::optional<TRowCondition> Where;
    std::size_t Offset = 0;
    std::optional<std::size_t> Limit;
};

// The query of a list's URI parameters (lower-cased names; "session_signature" is the
// session's, not the query's); nothing for one outside the subset.
std::optional<TTableQuery> TableQueryOfParameters(const std::multimap<std::string, std::string>& pairs);

struct TTableStatement {
    std::string Table; // as the statement names it
    TTableQuery Query;
};

// A statement as the platform's clients send it in a list's body: SELECT members FROM Table
// [WHERE condition] [LIMIT n [OFFSET m]], keywords in any case; nothing for any other.
std::optional<TTableStatement> ParseTableStatement(const std::string& text);

// "WHERE" text alone ("LogonName='User'"): nothing when it is not one condition.
std::optional<TRowCondition> ParseRowCondition(const std::string& text);

} // namespace tal::service::rest
