/*
 * Makes one pass over the text with a depth counter and two string flags, returning at the bracket
 * that passes the limit: with a limit of 2, "[[1]]" gives false and "[[[" true.
 */
#include "service/rest/JsonText.h"

#include "core/Text.h"

namespace tal::service::rest {

bool NestedDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closing bracket with nothing open is passed over, so stray ones cannot push the
            // count below zero.
            --depth;
        }
    }
    return false;
}

} // namespace tal::service::rest
