/*
 * Turns a list request, given either as a SELECT statement or as URL parameters, into one
 * TTableQuery, and tests rows against its condition. Both forms share TakeMembers for the members,
 * CountOf for limit and offset, and ParseRowCondition for the single comparison allowed. Parsing
 * is strict: what is not understood gives nothing, never a query with a part left out. Whether a
 * member exists is not known here; names are only checked for their characters.
 */
#include "service/rest/TableQuery.h"

#include "core/Text.h"

#include <algorithm>
#include <charconv>

namespace tal::service::rest {

namespace {

using core::Trimmed;

// The whole text must be a decimal number that fits 64 bits. "-5" is one; "+5", "5 ", "5x" and an
// empty text are not.
std::optional<std::int64_t> NumberOf(const std::string& text) {
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return number;
}

// 'text' with '' for a quote inside, or "text"; nothing when not one whole quoted text.
std::optional<std::string> QuotedText(const std::string& text) {
    if (text.size() < 2 || (text.front() != '\'' && text.front() != '"') ||
        text.back() != text.front()) {
        return std::nullopt;
    }
    const char quote = text.front();
    std::string value;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        if (text[i] == quote) {
            // Inside the text a quote counts only as the first of a pair: 'it''s' gives it's, and
            // 'a'b' is refused. The size test keeps the closing quote from serving as the second
            // of a pair, so 'a'' is refused too.
            if (i + 2 >= text.size() || text[i + 1] != quote) {
                return std::nullopt;
            }
            ++i;
        }
        value += text[i];
    }
    return value;
}

std::optional<std::variant<std::int64_t, std::string>> ValueOf(std::string text) {
    // An inlined parameter, as the platform's clients write their bound values: :(value):
    if (text.size() >= 4 && text.compare(0, 2, ":(") == 0 &&
        text.compare(text.size() - 2, 2, "):") == 0) {
        // ":(5):" becomes "5". The least size of 4 keeps the two marks from overlapping.
        text = Trimmed(text.substr(2, text.size() - 4));
    }
    // A bare 5 is a number and '5' a text, since the quotes keep it from being read as a number. A
    // bare word is neither and is refused.
    if (const auto number = NumberOf(text)) {
        return *number;
    }
    if (auto quoted = QuotedText(text)) {
        return std::move(*quoted);
    }
    return std::nullopt;
}

bool IsMemberName(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
               // The cast is needed because isalnum is undefined for a negative char.
               return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
           });
}

// Texts are ordered character by character, so "10" comes before "9".
template <typename T> bool Compared(const T& left, const T& right, TCompare compare) {
    switch (compare) {
    case TCompare::cmEqual:
        return left == right;
    case TCompare::cmNotEqual:
        return left != right;
    case TCompare::cmLess:
        return left < right;
    case TCompare::cmLessOrEqual:
        return left <= right;
    case TCompare::cmGreater:
        return left > right;
    case TCompare::cmGreaterOrEqual:
        return left >= right;
    }
    return false;
}

std::optional<std::size_t> CountOf(const std::string& text) {
    const auto number = NumberOf(Trimmed(text));
    if (!number || *number < 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(*number);
}

// "*", "count(*)" or member names separated by commas.
bool TakeMembers(const std::string& text, TTableQuery& query) {
    const std::string members = Trimmed(text);
    if (core::SameTextNoCase(members, "count(*)")) {
        query.Count = true;
        // Kept as the client spelled it, since it names the member in the answer.
        query.CountName = members;
        return true;
    }
    if (members == "*") {
        // Members stays empty, which stands for all members.
        return true;
    }
    for (std::size_t start = 0;;) {
        const std::size_t comma = members.find(',', start);
        // For the last name comma is npos and the length runs past the end, where substr cuts it.
        // An empty name, as in "ID,,LogonName" or after a last comma, is refused below.
        const std::string member = Trimmed(members.substr(start, comma - start));
        if (!IsMemberName(member)) {
            return false;
        }
        query.Members.push_back(member);
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

// Where the keyword stands in the text (a whole word, without regard to case), or npos.
std::size_t KeywordAt(const std::string& text, const std::string& keyword, std::size_t from = 0) {
    // The keyword itself must be given in lower case. Only a blank or an end of the text bounds a
    // word, so "from" is not found in "fromage".
    const std::string lower = core::LowerAscii(text);
    for (std::size_t at = lower.find(keyword, from); at != std::string::npos;
         at = lower.find(keyword, at + 1)) {
        const bool before = at == 0 || lower[at - 1] == ' ';
        const bool after = at + keyword.size() == lower.size() || lower[at + keyword.size()] == ' ';
        if (before && after) {
            return at;
        }
    }
    return std::string::npos;
}

} // namespace

std::optional<TTableStatement> ParseTableStatement(const std::string& given) {
    std::string text = Trimmed(given);
    while (!text.empty() && (text.back() == ';' || text.back() == ' ')) {
        text.pop_back();
    }
    // KeywordAt knows only blanks as bounds, so a statement spread over several lines needs this
    // first.
    for (char& c : text) {
        if (c == '\r' || c == '\n' || c == '\t') {
            c = ' ';
        }
    }
    // This also refuses a text without the word, as npos is not 0 either.
    if (KeywordAt(text, "select") != 0) {
        return std::nullopt;
    }
    const std::size_t from = KeywordAt(text, "from");
    if (from == std::string::npos) {
        return std::nullopt;
    }
    TTableStatement statement;
    // 6 is the length of "select". In "select ID from AuthUser" the second keyword stands at 10,
    // so the four characters " ID " are taken.
    if (!TakeMembers(text.substr(6, from - 6), statement.Query)) {
        return std::nullopt;
    }
    // After the table: WHERE, LIMIT and OFFSET, in that order, each at most once.
    const std::size_t where = KeywordAt(text, "where", from);
    const std::size_t limit = KeywordAt(text, "limit", from);
    const std::size_t offset = KeywordAt(text, "offset", from);
    // npos is the largest value of its type, so the least of these is the first clause present, or
    // the end of the text.
    const std::size_t tableEnd = std::min({where, limit, offset, text.size()});
    statement.Table = Trimmed(text.substr(from + 4, tableEnd - from - 4));
    if (!IsMemberName(statement.Table)) {
        return std::nullopt;
    }
    // An OFFSET without a LIMIT is refused, as is a clause out of order. The lengths computed
    // below rely on this order: a limit before the where would make the subtraction wrap around.
    if ((limit != std::string::npos && where != std::string::npos && limit < where) ||
        (offset != std::string::npos && (limit == std::string::npos || offset < limit))) {
        return std::nullopt;
    }
    if (where != std::string::npos) {
        statement.Query.Where =
            ParseRowCondition(text.substr(where + 5, std::min(limit, text.size()) - where - 5));
        if (!statement.Query.Where) {
            return std::nullopt;
        }
    }
    if (limit != std::string::npos) {
        // The count ends at OFFSET or at the end of the text: "limit 10 offset 5" gives the limit
        // 10 here and the offset 5 below.
        statement.Query.Limit =
            CountOf(text.substr(limit + 5, std::min(offset, text.size()) - limit - 5));
        if (!statement.Query.Limit) {
            return std::nullopt;
        }
    }
    if (offset != std::string::npos) {
        const auto skipped = CountOf(text.substr(offset + 6));
        if (!skipped) {
            return std::nullopt;
        }
        statement.Query.Offset = *skipped;
    }
    return statement;
}

std::optional<TRowCondition> ParseRowCondition(const std::string& given) {
    const std::string text = Trimmed(given);
    // The operator: the first of its characters after the member's name.
    const std::size_t at = text.find_first_of("=<>!");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    TRowCondition condition;
    condition.Member = Trimmed(text.substr(0, at));
    if (!IsMemberName(condition.Member)) {
        return std::nullopt;
    }
    // The operators of two characters come first: otherwise "<=" would match "<" and leave "=5" as
    // the value.
    static const std::pair<const char*, TCompare> Operators[] = {
        {"<>", TCompare::cmNotEqual}, {"!=", TCompare::cmNotEqual},
        {"<=", TCompare::cmLessOrEqual}, {">=", TCompare::cmGreaterOrEqual},
        {"=", TCompare::cmEqual},     {"<", TCompare::cmLess},
        {">", TCompare::cmGreater}};
    std::size_t length = 0;
    for (const auto& [symbol, compare] : Operators) {
        const std::string_view op(symbol);
        if (text.compare(at, op.size(), op) == 0) {
            condition.Compare = compare;
            length = op.size();
            break;
        }
    }
    // Only a "!" without "=" after it gets here.
    if (length == 0) {
        return std::nullopt;
    }
    auto value = ValueOf(Trimmed(text.substr(at + length)));
    if (!value) {
        return std::nullopt;
    }
    condition.Value = std::move(*value);
    return condition;
}

bool TRowCondition::Holds(const nlohmann::ordered_json& row) const {
    // Either name finds the id, whether the row calls it "RowID" or "ID".
    const bool id = core::SameTextNoCase(Member, "ID") || core::SameTextNoCase(Member, "RowID");
    const auto member = std::find_if(row.items().begin(), row.items().end(), [&](const auto& item) {
        return id ? core::SameTextNoCase(item.key(), "RowID") || item.key() == "ID"
                  : core::SameTextNoCase(item.key(), Member);
    });
    // A missing member never meets the condition, not even one with "<>".
    if (member == row.items().end()) {
        return false;
    }
    const nlohmann::ordered_json& value = member.value();
    if (value.is_number_integer()) {
        // A text compared with a number member is compared as a number when it is one.
        const std::int64_t number = value.get<std::int64_t>();
        if (const auto* asked = std::get_if<std::int64_t>(&Value)) {
            return Compared(number, *asked, Compare);
        }
        // '3' is compared as 3, while a text that is no number fails under every operator, "<>"
        // included.
        const auto asNumber = NumberOf(std::get<std::string>(Value));
        return asNumber && Compared(number, *asNumber, Compare);
    }
    if (value.is_string()) {
        // A number asked of a text member is compared as text: 7 matches "7" but not "007".
        const std::string asked = std::holds_alternative<std::string>(Value)
                                      ? std::get<std::string>(Value)
                                      : std::to_string(std::get<std::int64_t>(Value));
        // Case is ignored on both sides, for order as well as for equality.
        return Compared(core::LowerAscii(value.get<std::string>()), core::LowerAscii(asked),
                        Compare);
    }
    return false;
}

std::optional<TTableQuery> TableQueryOfParameters(
    const std::multimap<std::string, std::string>& pairs) {
    TTableQuery query;
    for (const auto& [name, value] : pairs) {
        // A name given twice is refused rather than one of its values being chosen, and this holds
        // for the signature too.
        if (pairs.count(name) > 1) {
            return std::nullopt;
        }
        // It belongs to the session and says nothing about the rows.
        if (name == "session_signature") {
            continue;
        }
        if (name == "select") {
            if (!TakeMembers(value, query)) {
                return std::nullopt;
            }        } else if (name == "where") {
            query.Where = ParseRowCondition(value);
            if (!query.Where) {
                return std::nullopt;
            }
        } else if (name == "results") {
            query.Limit = CountOf(value);
            if (!query.Limit) {
                return std::nullopt;
            }
        } else if (name == "startindex") {
            const auto offset = CountOf(value);
            if (!offset) {
                return std::nullopt;
            }
            query.Offset = *offset;
        } else {
            return std::nullopt; // sort, dir, or anything else: not taken, so refused
        }
    }
    if (pairs.find("select") == pairs.end()) {
        query.Members = {"ID"}; // a plain list: the ids
    }
    return query;
}

} // namespace tal::service::rest
