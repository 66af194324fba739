// Command-line options in the usual form: one or two leading dashes, the
// value after "=" or as the next argument, booleans alone or with "=true" /
// "=false", durations such as "1h30m". Parsing stops at the first argument
// that is not an option, or after "--".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace kestrov::base {

// Returned by FlagSet::Parse when -h or -help was given and the set defines
// no such option. The usage has already been printed.
const Error& ErrHelp();

class FlagSet {
 public:
  // Errors and usage go to output, which must outlive the set.
  FlagSet(std::string name, Writer& output) : name_(std::move(name)), output_(output) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Text printed before the option list. Without it the usage starts with
  // "Usage of <name>:\n".
  void SetUsageText(std::string text) { usage_text_ = std::move(text); }

  // Define options; the returned pointers stay valid for the set's life.
  std::string* String(const std::string& name, std::string def, std::string help);
  bool* Bool(const std::string& name, bool def, std::string help);
  int64_t* Int(const std::string& name, int64_t def, std::string help);
  std::chrono::nanoseconds* Duration(const std::string& name, std::chrono::nanoseconds def,
                                     std::string help);
  // An option that may be given several times; each value is appended.
  std::vector<std::string>* Strings(const std::string& name, std::string help);

  // On a bad option prints one error line naming it, then the usage, and
  // returns the error. ErrHelp() for -h/-help.
  Error Parse(std::span<const std::string> args);
  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the option was given on the command line.
  bool IsSet(const std::string& name) const { return set_.contains(name); }

  // The usage text, then the option list.
  void PrintUsage();
  // The option list, sorted by name: "  -name type\n    \thelp (default x)".
  void PrintDefaults();

 private:
  enum class Kind { kString, kBool, kInt, kDuration, kStrings };
  struct Flag {
    Kind kind;
    std::string help;
    std::string def_text;
    void* value;
  };
  Flag& Define(const std::string& name, Kind kind, std::string help, std::string def_text,
               void* value);
  Error Fail(std::string message);
  // Sets the option from text; false on a bad value.
  static bool SetValue(Flag& f, std::string_view text);

  std::string name_;
  Writer& output_;
  std::string usage_text_;
  std::map<std::string, Flag> flags_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::unique_ptr<int64_t>> ints_;
  std::vector<std::unique_ptr<std::chrono::nanoseconds>> durations_;
  std::vector<std::unique_ptr<std::vector<std::string>>> lists_;
  std::set<std::string> set_;
  std::vector<std::string> rest_;
};

// Boolean text as options accept it: 1 t T TRUE true True 0 f F FALSE false False.
bool ParseBool(std::string_view text, bool& out);

}  // namespace kestrov::base
