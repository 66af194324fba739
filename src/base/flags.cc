/*
 * Defines options, parses arguments into them and prints the usage. Each defining method keeps the
 * value in a heap cell owned by the set and registers its address under the option's name and
 * kind; Parse looks the name up and SetValue casts the address back by kind. Options must
 * therefore be defined before Parse runs. Values are stored as parsing goes, so options ahead of a
 * bad argument stay changed after an error.
 */
#include "base/flags.h"

#include <charconv>

#include "base/text.h"
#include "base/timefmt.h"

namespace kestrov::base {

// Built once, on first use; handing out the same object each time is what lets Is match it by
// identity.
const Error& ErrHelp() {
  static const Error e = Error::New("flag: help requested");
  return e;
}

// Accepts exact spellings only, so "yes" fails; out is untouched on failure.
bool ParseBool(std::string_view t, bool& out) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") {
    out = true;
    return true;
  }
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    out = false;
    return true;
  }
  return false;
}

// Defining a name again replaces its entry: the earlier pointer stays valid, but parsing no longer
// writes to it.
FlagSet::Flag& FlagSet::Define(const std::string& name, Kind kind, std::string help,
                               std::string def_text, void* value) {
  auto [it, inserted] = flags_.insert_or_assign(name, Flag{kind, std::move(help), std::move(def_text), value});
  return it->second;
}

std::string* FlagSet::String(const std::string& name, std::string def, std::string help) {
  // A growing vector moves the unique_ptrs but not the strings they own, so returned pointers stay
  // good. def is copied, not moved, because the default text below needs it too.
  strings_.push_back(std::make_unique<std::string>(def));
  Define(name, Kind::kString, std::move(help), def, strings_.back().get());
  return strings_.back().get();
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string help) {
  bools_.push_back(std::make_unique<bool>(def));
  Define(name, Kind::kBool, std::move(help), def ? "true" : "false", bools_.back().get());
  return bools_.back().get();
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string help) {
  ints_.push_back(std::make_unique<int64_t>(def));
  Define(name, Kind::kInt, std::move(help), std::to_string(def), ints_.back().get());
  return ints_.back().get();
}

std::chrono::nanoseconds* FlagSet::Duration(const std::string& name, std::chrono::nanoseconds def,
                                            std::string help) {
  durations_.push_back(std::make_unique<std::chrono::nanoseconds>(def));
  Define(name, Kind::kDuration, std::move(help), FormatDuration(def), durations_.back().get());
  return durations_.back().get();
}

std::vector<std::string>* FlagSet::Strings(const std::string& name, std::string help) {
  lists_.push_back(std::make_unique<std::vector<std::string>>());
  Define(name, Kind::kStrings, std::move(help), "", lists_.back().get());
  return lists_.back().get();
}

// The cast relies on kind matching the type behind value, as the defining methods ensure. A failed
// parse leaves the old value in place.
bool FlagSet::SetValue(Flag& f, std::string_view text) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.value) = std::string(text);
      return true;
    case Kind::kBool:
      return ParseBool(text, *static_cast<bool*>(f.value));
    case Kind::kInt: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // from_chars stops at the first character it can't use, so p must have reached the end:
      // "1.5" reads 1 and stops at the dot. An out-of-range number sets ec.
      if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return false;
      *static_cast<int64_t*>(f.value) = v;
      return true;
    }
    case Kind::kStrings:
      static_cast<std::vector<std::string>*>(f.value)->emplace_back(text);
      return true;
    case Kind::kDuration: {
      auto d = ParseDuration(text);
      if (!d.ok()) return false;
      *static_cast<std::chrono::nanoseconds*>(f.value) = *d;
      return true;
    }
  }
  return false;
}

// The message is moved only in the last step, as printing still needs it.
Error FlagSet::Fail(std::string message) {
  Print(output_, "{}\n", message);
  PrintUsage();
  return Error::New(std::move(message));
}

Error FlagSet::Parse(std::span<const std::string> args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as a plain argument. Leaving i on it makes it the first of the remaining
    // arguments.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        // Steps over "--" itself, so it does not appear among the remaining arguments.
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Refuses "---host", whose name would start with a dash, and "-=x", which has no name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg);
    bool has_value = false;
    std::string value;
    // Splits at the first "=", so a value may contain more of them: "-a=b=c" gives a and "b=c".
    // has_value tells "-host=", an empty value, from "-host", which needs the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Tried only after the lookup fails, so a set can define its own -h or -help.
      if (name == "help" || name == "h") {
        PrintUsage();
        return ErrHelp();
      }
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.kind == Kind::kBool) {
      // A boolean doesn't take the next argument: "-json false" sets true and leaves "false" as a
      // plain argument.
      if (!has_value) value = "true";
      if (!SetValue(f, value))
        return Fail(fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name));
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
        // Taken even if it starts with a dash, so "-host -x" sets "-x"; advancing i keeps the loop
        // from reading it again as an option.
        value = args[++i];
      }
      if (!SetValue(f, value))
        return Fail(fmt::format("invalid value {} for flag -{}: parse error", Quote(value), name));
    }
    // Reached only once the value was accepted, even if it equals the default.
    set_.insert(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

void FlagSet::PrintUsage() {
  if (usage_text_.empty()) {
    Print(output_, "Usage of {}:\n", name_);
  } else {
    (void)output_.Write(usage_text_);
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string type;
    switch (f.kind) {
      case Kind::kString: type = "string"; break;
      case Kind::kBool: break;
      case Kind::kInt: type = "int"; break;
      case Kind::kDuration: type = "duration"; break;
      case Kind::kStrings: type = "value"; break;
    }
    std::string help = f.help;
    // A back-quoted word in the help names the value: "`文件` to write".
    if (auto a = help.find('`'); a != std::string::npos) {
      // With a single back quote the help stays as written and the type keeps its usual name.
      if (auto b = help.find('`', a + 1); b != std::string::npos) {
        type = help.substr(a + 1, b - a - 1);
        help = help.substr(0, a) + type + help.substr(b + 1);
      }
    }
    if (!type.empty()) line += " " + type;
    // Four characters are two spaces, the dash and a one-letter name without a type, as in "  -v";
    // the help then fits on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // Zero-like defaults are not shown; a default of 1 prints as "(default 1)".
    bool zero = f.def_text.empty() || f.def_text == "false" || f.def_text == "0" ||
                f.def_text == "0s";
    if (!zero) {
      if (f.kind == Kind::kString) {
        line += " (default " + Quote(f.def_text) + ")";
      } else {
        line += " (default " + f.def_text + ")";
      }
    }
    line += "\n";
    (void)output_.Write(line);
  }
}

}  // namespace kestrov::base
