#pragma once
// The record-model facility: reading named values into typed fields with
// kind conversion, field rules that run on supplied values only, and every
// failure of one construction collected into one ValidationError, in order.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"

namespace app::record {

struct FieldFailure {
    std::string field;
    std::string message;
};

class ValidationError : public ValueError {
public:
    ValidationError(std::string record, std::vector<FieldFailure> failures);
    const std::string& record() const { return record_; }
    const std::vector<FieldFailure>& failures() const { return failures_; }

private:
    std::string record_;
    std::vector<FieldFailure> failures_;
};

// Thrown by a field rule: the field's failure message.
class RuleFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Kind conversions; nullopt when the value is not of the kind or convertible.
std::optional<std::int64_t> as_int(const Json& v);
std::optional<double> as_float(const Json& v);
std::optional<bool> as_bool(const Json& v);

class Reader {
public:
    Reader(const Json& values, std::string record);

    bool supplied(const char* name) const;
    void text(const char* name, std::string& out, const std::function<std::string(std::string)>& rule = {});
    void integer(const char* name, std::int64_t& out, const std::function<std::int64_t(std::int64_t)>& rule = {});
    void number(const char* name, double& out, const std::function<double(double)>& rule = {});
    // A number field that keeps the integer/float distinction of its value.
    void number(const char* name, Json& out);
    void boolean(const char* name, bool& out);
    void enumeration(const char* name, std::string& out, const std::vector<std::string>& allowed);
    void list(const char* name, Json& out);
    void text_list(const char* name, std::vector<std::string>& out);
    void object(const char* name, Json& out);
    void required(const char* name);  // marks a missing required field as failed
    // Nested record: from_json of the nested type, failures prefixed "name.".
    template <class T>
    void nested(const char* name, T& out) {
        if (!supplied(name)) return;
        const Json& v = values_.at(name);
        if (!v.is_object()) return fail(name, "应为字典");  // null is no value of a nested record either
        try {
            out = T::from_json(v);
        } catch (const ValidationError& e) {
            for (const auto& f : e.failures()) fail(std::string(name) + "." + f.field, f.message);
        }
    }
    void fail(const std::string& field, const std::string& message);
    bool ok() const { return failures_.empty(); }
    // Throws ValidationError when any field failed.
    void finish() const;

private:
    const Json* get(const char* name, const char* kind_message);
    const Json& values_;
    std::string record_;
    std::vector<FieldFailure> failures_;
    static const Json EMPTY_OBJECT;
};

}  // namespace app::record
