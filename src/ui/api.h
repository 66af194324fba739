// The interface's JSON API: thin handlers over the device library, the
// settings, the task queue and the saved results.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kestrov::ui {

class Router;
struct App;

// Adds every API route over app to the server. The routes of the interface
// extras are added here too, when they come.
void RegisterAPI(Router& router, App& app);

// The links the interface may open in the browser: the product's websites
// and its code repository (under its current and former names).
bool allowedLink(std::string_view url);
// A mail to the feedback mailbox, with at most a prefilled query.
bool allowedMailto(std::string_view url);
// The download name of a task's diagnostic record after "诊断记录-" or
// "diagnostic-record-": the task's creation time and the record's kind.
std::string recordFileSuffix(int kind, std::chrono::system_clock::time_point created);

// The Content-Disposition value of a download named name, with a plain-ASCII
// fallback for clients that ignore the extended form.
std::string attachmentDisposition(std::string_view name, std::string_view fallback);

}  // namespace kestrov::ui
