/*
 * Gives each ErrorClass two spellings, both by a switch that returns string literals, so the views
 * stay valid for the whole run. The lower-case spelling goes into the JSON of status events and
 * status records as "lastErrorClass", so changing one changes what their readers receive.
 */
#include "project_context/session_runtime.h"

namespace ravel::project_context {

std::string_view error_class_debug_name(ErrorClass error_class) {
    switch (error_class) {
    case ErrorClass::Storage: return "Storage";
    case ErrorClass::Io: return "Io";
    case ErrorClass::Identity: return "Identity";
    case ErrorClass::Provider: return "Provider";
    case ErrorClass::Cancelled: return "Cancelled";
    case ErrorClass::Timeout: return "Timeout";
    case ErrorClass::Corrupt: return "Corrupt";
    case ErrorClass::Disabled: return "Disabled";
    case ErrorClass::InvalidPath: return "InvalidPath";
    case ErrorClass::Serialization: return "Serialization";
    case ErrorClass::Panic: return "Panic";
    case ErrorClass::Unknown: return "Unknown";
    }
    // Reached just for a value outside the enumeration. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point at a newly added class.
    return "Unknown";
}

std::string_view error_class_text(ErrorClass error_class) {
    switch (error_class) {
    case ErrorClass::Storage: return "storage";
    case ErrorClass::Io: return "io";
    case ErrorClass::Identity: return "identity";
    case ErrorClass::Provider: return "provider";
    case ErrorClass::Cancelled: return "cancelled";
    case ErrorClass::Timeout: return "timeout";
    case ErrorClass::Corrupt: return "corrupt";
    case ErrorClass::Disabled: return "disabled";
    // The one text that is not simply the debug name in lower case: the two words are split by an
    // underscore.
    case ErrorClass::InvalidPath: return "invalid_path";
    case ErrorClass::Serialization: return "serialization";
    case ErrorClass::Panic: return "panic";
    case ErrorClass::Unknown: return "unknown";
    }
    return "unknown";
}

}  // namespace ravel::project_context
