#include "service/rest/WrapperContext.h"

#include "core/LocalTime.h"
#include "service/rest/HttpText.h"
#include "service/rest/SessionCrypto.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <vector>

namespace tal::service::rest {

namespace {

using json = nlohmann::json;

// The published interface's identifier, and its bytes as the platform lays a GUID out
// (the first three groups little-endian), from which its "mangled" URI is made.
constexpr const char* InterfaceGuid = "{F69C8AF0-7BB9-48CE-A6A2-4D097E63E67D}";
const std::vector<std::uint8_t> InterfaceGuidBytes = {
    0xF0, 0x8A, 0x9C, 0xF6, 0xB9, 0x7B, 0xCE, 0x48, 0xA6, 0xA2, 0x4D, 0x09, 0x7E, 0x63, 0xE6, 0x7D};

// Base64 with the URL alphabet and no padding, as the platform spells mangled URIs.
std::string Base64Uri(const std::vector<std::uint8_t>& bytes) {
    std::string text = Base64(bytes);
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    for (char& c : text) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return text;
}

// One type as the generators describe it: its kind and its name in each target language.
struct TTypeNames {
    const char* Wrapper;
    const char* Source;
    const char* Delphi;
    const char* Pascal;
    const char* CS;
    const char* Java;
    const char* TS;
    const char* Swagger; // the type's schema in a Swagger 2.0 document
};

constexpr TTypeNames IntegerType{"wInteger", "Integer", "Integer", "Integer",
                                 "integer",  "int",     "number",  R"({"type":"integer"})"};
constexpr TTypeNames Utf8Type{"wRawUTF8", "RawUTF8", "RawUTF8", "String",
                              "string",   "String",  "string",  R"({"type":"string"})"};
// The platform's byte strings are texts to its generators, under their own source name.
constexpr TTypeNames BytesType{"wRawUTF8", "RawByteString", "RawUTF8", "String",
                               "string",   "String",        "string",  R"({"type":"string"})"};
constexpr TTypeNames GroupIdType{
    "wSQLRecord", "TSQLAuthGroup", "TSQLAuthGroup", "TID",
    "TID",        "TID",           "TSQLAuthGroup", R"({"type":"integer","format":"int64"})"};
constexpr TTypeNames BlobType{
    "wBlob",  "TSQLRawBlob", "TSQLRawBlob",        "TSQLRawBlob",
    "byte[]", "byte[]",      "mORMot.TSQLRawBlob", R"({"type":"string","format":"binary"})"};

json TypeContext(const TTypeNames& type) {
    json context = {{"typeWrapper", type.Wrapper}, {"typeSource", type.Source},
                    {"typeDelphi", type.Delphi},   {"typePascal", type.Pascal},
                    {"typeCS", type.CS},           {"typeJava", type.Java},
                    {"typeTS", type.TS},           {"typeSwagger", type.Swagger}};
    const std::string_view kind = type.Wrapper;
    if (kind == "wSQLRecord") {
        context["isSQLRecord"] = true;
    } else if (kind == "wBlob") {
        context["isBlob"] = true;
        context["toVariant"] = "BlobToVariant";
        context["fromVariant"] = "VariantToBlob";
    }
    return context;
}

// A column of one of the model's tables, with the platform's field-kind numbers.
struct TColumn {
    const char* Name;
    const TTypeNames* Type;
    int Sql;
    const char* SqlName;
    int Width; // 0: none
    bool Unique;
    int Kind;
    const char* KindName;
};

json TableContext(const char* table, const std::vector<TColumn>& columns, bool last) {
    json fields = json::array();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const TColumn& column = columns[i];
        json field = TypeContext(*column.Type);
        field["index"] = i + 1;
        field["name"] = column.Name;
        field["sql"] = column.Sql;
        field["sqlName"] = column.SqlName;
        field["typeKind"] = column.Kind;
        field["typeKindName"] = column.KindName;
        field["attr"] = column.Unique ? 1 : 0;
        if (column.Unique) {
            field["unique"] = true;
        }
        if (column.Width > 0) {
            field["width"] = column.Width;
        }
        field["comma"] = i + 1 < columns.size() ? json(",") : json(nullptr);
        fields.push_back(std::move(field));
    }
    return {{"tableName", table},
            {"className", std::string("TSQL") + table},
            {"classParent", "TSQLRecord"},
            {"fields", std::move(fields)},
            {"isInMormotPas", true},
            {"unitName", "mORMot"},
            {"comma", last ? json(nullptr) : json(",")}};
}

// The model: the user and group tables the platform adds for its authentication.
json DescribeModelTables() {
    const std::vector<TColumn> group = {
        {"Ident", &Utf8Type, 2, "sftUTF8Text", 50, true, 0, "sftUnspecified"},
        {"SessionTimeout", &IntegerType, 5, "sftInteger", 0, false, 0, "sftUnspecified"},
        {"AccessRights", &Utf8Type, 2, "sftUTF8Text", 1600, false, 0, "sftUnspecified"}};
    const std::vector<TColumn> user = {
        {"LogonName", &Utf8Type, 2, "sftUTF8Text", 20, true, 0, "sftUnspecified"},
        {"DisplayName", &Utf8Type, 2, "sftUTF8Text", 50, false, 0, "sftUnspecified"},
        {"PasswordHashHexa", &Utf8Type, 2, "sftUTF8Text", 64, false, 0, "sftUnspecified"},
        {"GroupRights", &GroupIdType, 6, "sftID", 0, false, 0, "sftUnspecified"},
        {"Data", &BlobType, 16, "sftBlob", 0, false, 3, "sftBlob"}};
    return json::array(
        {TableContext("AuthGroup", group, false), TableContext("AuthUser", user, true)});
}

// The model never changes either: described once.
const json& ModelTables() {
    static const json tables = DescribeModelTables();
    return tables;
}

// The platform's argument directions, by number.
enum TDirection { dConst = 0, dVar = 1, dOut = 2, dResult = 3 };

// The platform numbers an interface's methods after its three pseudo-methods (_free_,
// _contract_, _signature_).
constexpr int FirstMethodIndex = 3;

// An argument's type as the interface declares it (the generators read the method's type
// information, not the contract's JSON kinds): GetData's data is a RawByteString, every other
// text a RawUTF8, every number an Integer.
const TTypeNames& DeclaredType(const std::string& method, const std::string& argument,
                               const std::string& contractType) {
    if (contractType == "integer") {
        return IntegerType;
    }
    return method == "GetData" && argument == "data" ? BytesType : Utf8Type;
}

// One method of the published contract with its arguments (Self left out), as the generators
// give it: each argument's direction and types, the separators the templates put between
// arguments of each kind, and the position of each output in the answer's array.
json MethodContext(const json& method, int index) {
    struct TArgument {
        std::string Name;
        std::string Type;
        TDirection Direction;
    };
    std::vector<TArgument> arguments;
    for (const json& argument : method.at("arguments")) {
        if (argument.at("type") == "self") {
            continue;
        }
        const std::string name = argument.at("argument");
        const std::string direction = argument.at("direction");
        arguments.push_back({name, argument.at("type"),
                             name == "Result"      ? dResult
                             : direction == "in"   ? dConst
                             : direction == "both" ? dVar
                                                   : dOut});
    }
    int lastNotResult = -1;
    int lastInput = -1;
    int lastOutNotResult = -1;
    int lastOutput = -1;
    for (int i = 0; i < static_cast<int>(arguments.size()); ++i) {
        const TDirection direction = arguments[static_cast<std::size_t>(i)].Direction;
        lastNotResult = direction != dResult ? i : lastNotResult;
        lastInput = direction == dConst || direction == dVar ? i : lastInput;
        lastOutNotResult = direction == dVar || direction == dOut ? i : lastOutNotResult;
        lastOutput = direction != dConst ? i : lastOutput;
    }
    static const char* const DirectionNames[] = {"const", "var", "out", "result"};
    static const char* const DirectionNamesWithoutOut[] = {"const", "var", "var", "result"};
    json args = json::array();
    int outputs = 0;
    bool hasResult = false;
    for (int i = 0; i < static_cast<int>(arguments.size()); ++i) {
        const TArgument& argument = arguments[static_cast<std::size_t>(i)];
        const TDirection direction = argument.Direction;
        const TTypeNames& type = DeclaredType(method.at("method"), argument.Name, argument.Type);
        json arg = TypeContext(type);
        arg["argName"] = argument.Name;
        arg["argType"] = type.Source;
        arg["dir"] = static_cast<int>(direction);
        arg["dirName"] = DirectionNames[direction];
        arg["dirNoOut"] = DirectionNamesWithoutOut[direction];
        if (direction == dConst || direction == dVar) {
            arg["dirInput"] = true;
        }
        if (direction != dConst) {
            arg["dirOutput"] = true;
        }
        if (direction == dResult) {
            arg["dirResult"] = true;
            hasResult = true;
        }
        if (i < lastNotResult) {
            arg["commaArg"] = "; ";
        }
        if (i + 1 == static_cast<int>(arguments.size())) {
            arg["isArgLast"] = true;
        }
        if ((direction == dConst || direction == dVar) && i < lastInput) {
            arg["commaInSingle"] = ",";
        }
        if ((direction == dVar || direction == dOut) && i < lastOutNotResult) {
            arg["commaOut"] = "; ";
        }
        if (direction != dConst) {
            arg["indexOutResult"] = std::to_string(outputs++) + "]";
            if (i < lastOutput) {
                arg["commaOutResult"] = "; ";
            }
        }
        args.push_back(std::move(arg));
    }
    json context = {{"methodName", method.at("method")},
                    {"methodIndex", index},
                    {"verb", hasResult ? "function" : "procedure"},
                    {"args", std::move(args)},
                    {"argsOutputCount", outputs},
                    {"methodDescription", nullptr}};
    if (lastInput >= 0) {
        context["hasInParams"] = true;
    }
    if (lastOutput >= 0) {
        context["hasOutParams"] = true;
        if (lastOutNotResult >= 0) {
            context["hasOutNotResultParams"] = true;
        }
    }
    return context;
}

// The service's methods from the contract text itself; the contract never changes, so this is
// worked out once.
const json& ContractMethods() {
    static const json methods = [] {
        const json contract = json::parse(TalCardContract());
        json list = json::array();
        int index = 0;
        for (const json& method : contract.at("methods")) {
            list.push_back(MethodContext(method, FirstMethodIndex + index++));
        }
        return list;
    }();
    return methods;
}

} // namespace

json WrapperContext(const TWrapperSettings& settings, const std::string& host,
                    const std::string& uri) {
    const auto now = std::chrono::system_clock::now();
    const std::tm local = core::LocalTimeOf(now);

    json service = {{"uri", "TalCard"},
                    {"interfaceURI", "TalCard"},
                    {"interfaceMangledURI", Base64Uri(InterfaceGuidBytes)},
                    {"interfaceName", "ITalCard"},
                    {"GUID", InterfaceGuid},
                    {"contractExpected", settings.ContractHash},
                    {"instanceCreation", 1},
                    {"instanceCreationName", "Shared"},
                    {"methods", ContractMethods()},
                    {"bypassAuthentication", false},
                    {"resultAsJSONObject", false},
                    {"resultAsJSONObjectWithoutResult", false},
                    {"resultAsXMLObject", false},
                    {"timeoutSec", 0},
                    {"serviceDescription", nullptr}};
    // The port as the Host header gives it (after the last colon that is not inside an IPv6
    // address's brackets); 80 when it names none.
    const std::size_t colon = host.rfind(':');
    const bool hasPort = colon != std::string::npos && host.find(']', colon) == std::string::npos;
    int port = 80;
    if (hasPort) {
        try {
            port = std::stoi(host.substr(colon + 1));
        } catch (const std::exception&) {
            port = 80;
        }
    }
    return {{"time", core::FormatLocalTime(now, "%Y-%m-%d %H:%M:%S")},
            {"year", local.tm_year + 1900},
            {"mORMotVersion", PlatformVersion},
            {"exeVersion", settings.ExeVersion},
            {"exeInfo", "taljscard " + settings.ExeVersion},
            {"exeName", "taljscard"},
            {"hasorm", true},
            {"orm", ModelTables()},
            {"soa",
             {{"enabled", true},
              {"services", json::array({std::move(service)})},
              {"expectMangledURI", false}}},
            {"root", settings.Root},
            // The unit that declares the interface, which a generated client uses.
            {"units", json::array({"InterfaceTalCard"})},
            {"authClass", "TSQLRestServerAuthenticationDefault"},
            {"uri", uri},
            {"protocol", "http"},
            {"host", host},
            {"port", port}};
}

} // namespace tal::service::rest
