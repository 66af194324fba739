// Valid packages with their JSON mutated member by member: names in other
// letter cases, values of other types, members removed or added, folder
// names changed. Arbitrary bytes rarely reach a well-formed package; these
// inputs reach every reading step behind the zip and JSON syntax.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/json.h"
#include "base/locale.h"
#include "results/verify.h"

namespace {

using kestrov::base::Json;

const char* const kManifest = R"({"schema": "kestrov.manifest/1",
 "tool": {"name": "Kestrovan Center", "version": "0.1.0-beta.1"},
 "collected_at": "2026-12-01T10:00:00+08:00", "customer": "C", "batch_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
 "device": {"type": "server", "vendor": "Dell", "model": "R750", "serial": "A1", "hostname": "h",
            "controller": {"type": "iDRAC", "firmware": "7"}},
 "log": {"type": "dell.idrac.tsr", "method": "redfish-oem", "range": {"from": "2026-11-24T10:00:00+08:00"}},
 "files": [{"name": "tsr.zip", "size": 300, "sha256": "", "role": "main"}],
 "redaction": {"applied": false, "rules": ["password"]}})";

const char* const kPackage = R"({"schema": "kestrov.package/1", "package_id": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
 "created_at": "2026-12-15T10:04:05+08:00", "tool": {"name": "Kestrovan Center", "version": "x"},
 "customer": "C", "batch_ids": ["0f8fad5b-d9cb-469f-a165-70867728950e"],
 "devices": [{"dir": "dev1", "log_type": "dell.idrac.tsr", "files": [
   {"name": "manifest.json", "size": 0, "sha256": "", "role": "manifest"},
   {"name": "tsr.zip", "size": 300, "sha256": "", "role": "main"}]}]})";

Json Value(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 10)) {
    case 0: return nullptr;
    case 1: return in.ConsumeBool();
    case 2: return in.ConsumeIntegral<int64_t>();
    case 3: return std::numeric_limits<uint64_t>::max() - in.ConsumeIntegralInRange<uint64_t>(0, 1000);
    case 4: return in.ConsumeFloatingPoint<double>();
    case 5: return Json::array({in.ConsumeRandomLengthString(16)});
    case 6: return Json::object({{in.ConsumeRandomLengthString(8), in.ConsumeIntegral<int>()}});
    case 7: return -in.ConsumeIntegralInRange<int64_t>(0, 5);
    case 8: return 0;
    default: return in.ConsumeRandomLengthString(40);
  }
}

std::string OtherCase(std::string key, FuzzedDataProvider& in) {
  for (char& c : key) {
    if (in.ConsumeBool()) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
  }
  return key;
}

// One mutation somewhere in the tree: a walk chosen by the input, then an
// action on the member or element reached.
void Mutate(Json& doc, FuzzedDataProvider& in) {
  Json* node = &doc;
  for (int depth = 0; depth < 4 && in.ConsumeBool(); ++depth) {
    if (node->is_object() && !node->empty()) {
      auto it = node->begin();
      std::advance(it, in.ConsumeIntegralInRange<size_t>(0, node->size() - 1));
      node = &it.value();
    } else if (node->is_array() && !node->empty()) {
      node = &(*node)[in.ConsumeIntegralInRange<size_t>(0, node->size() - 1)];
    } else {
      break;
    }
  }
  if (node->is_object() && !node->empty()) {
    auto it = node->begin();
    std::advance(it, in.ConsumeIntegralInRange<size_t>(0, node->size() - 1));
    std::string key = it.key();
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0: {  // the same member under another letter case
        Json v = it.value();
        node->erase(key);
        (*node)[OtherCase(key, in)] = std::move(v);
        break;
      }
      case 1: node->erase(key); break;
      case 2: (*node)[key] = Value(in); break;
      case 3: (*node)[OtherCase(key, in)] = Value(in); break;  // a second spelling beside the first
      default: (*node)[in.ConsumeRandomLengthString(12)] = Value(in); break;
    }
  } else if (node->is_array()) {
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0: node->push_back(Value(in)); break;
      case 1: if (!node->empty()) node->erase(node->begin()); break;
      default: if (!node->empty()) node->push_back(node->front()); break;
    }
  } else {
    *node = Value(in);
  }
}

void Add(archive* a, const std::string& name, const std::string& data) {
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname_utf8(e, name.c_str());
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string main(300, 'x');
  const std::string main_sha = kestrov::base::Sha256Hex(main);
  Json manifest = Json::parse(kManifest);
  manifest["files"][0]["sha256"] = main_sha;
  Json package = Json::parse(kPackage);
  std::string dir = in.ConsumeBool() ? "dev1" : "Dell_医院_R750";
  package["devices"][0]["dir"] = dir;
  package["devices"][0]["files"][1]["sha256"] = main_sha;

  int manifest_edits = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < manifest_edits; ++i) Mutate(manifest, in);
  std::string mtext = manifest.dump(2, ' ', false, Json::error_handler_t::replace);
  package["devices"][0]["files"][0]["size"] = mtext.size();
  package["devices"][0]["files"][0]["sha256"] = kestrov::base::Sha256Hex(mtext);
  int package_edits = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < package_edits; ++i) Mutate(package, in);
  std::string ptext = package.dump(2, ' ', false, Json::error_handler_t::replace);

  // The documents alone, then inside a package.
  Json out;
  (void)kestrov::results::ReadPackageJSON(ptext, &out);
  (void)kestrov::results::ReadManifestJSON(mtext, dir + "/manifest.json", &out);

  static const std::string path = "/tmp/kestrov-structure-fuzz-" + std::to_string(getpid()) + ".zip";
  {
    kestrov::base::ScopedUTF8Locale utf8;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_format_option(a, "zip", "hdrcharset", "UTF-8");
    archive_write_set_format_option(a, "zip", "compression", "store");
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
      archive_write_free(a);
      return 0;
    }
    std::string prefix = in.ConsumeBool() ? "" : "pkg/";
    Add(a, prefix + dir + "/manifest.json", mtext);
    Add(a, prefix + dir + "/tsr.zip", main);
    Add(a, prefix + "package.json", ptext);
    archive_write_close(a);
    archive_write_free(a);
  }
  auto v = kestrov::results::VerifyPackage(path);
  if (v.ok()) (void)v->ToJson().dump();
  return 0;
}
