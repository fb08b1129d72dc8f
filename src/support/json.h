#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace korvanel {

// Records sent to the page keep their documented key order.
using OrderedJson = nlohmann::ordered_json;
// Bodies sent to the engine go out with keys in ascending byte order, which is what
// nlohmann::json's std::map storage gives.
using Json = nlohmann::json;

// Serialises compactly. Invalid UTF-8 (possible in file names) is replaced instead of
// throwing, so no answer is ever lost to one odd name.
inline std::string dump_compact(const OrderedJson& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
inline std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Lenient readers for engine answers: a missing key or a value of the wrong type
// counts as the type's default and never fails an operation.
inline const Json* json_field(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}
inline std::string json_text(const Json& object, const char* key) {
    const Json* v = json_field(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string{};
}
inline bool json_flag(const Json& object, const char* key) {
    const Json* v = json_field(object, key);
    return v && v->is_boolean() ? v->get<bool>() : false;
}
inline std::uint64_t json_unsigned(const Json& object, const char* key) {
    const Json* v = json_field(object, key);
    if (!v) return 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        auto n = v->get<std::int64_t>();
        return n < 0 ? 0 : static_cast<std::uint64_t>(n);
    }
    if (v->is_number_float()) {
        double d = v->get<double>();
        return d > 0 && d < 1.8e19 ? static_cast<std::uint64_t>(d) : 0;
    }
    return 0;
}
inline double json_number(const Json& object, const char* key) {
    const Json* v = json_field(object, key);
    return v && v->is_number() ? v->get<double>() : 0.0;
}

}  // namespace korvanel
