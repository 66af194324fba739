#include "main/device.h"

#include <cstdlib>

#include "base/timefmt.h"
#include "buildinfo/buildinfo.h"
#include "platform/platform.h"
#include "redfish/client.h"

namespace kestrov::cmd {

std::string getEnvSecret(const char* name, const char* legacy_name) {
  const char* v = std::getenv(name);
  if (v && *v) return v;
  const char* legacy = std::getenv(legacy_name);
  return legacy ? legacy : "";
}

base::Result<std::string> askSecret(std::string_view prompt, const char* name, const char* legacy_name,
                                    base::Reader& in, base::Writer& prompt_out) {
  std::string env = getEnvSecret(name, legacy_name);
  if (!env.empty()) return env;
  (void)prompt_out.Write(prompt);
  auto line = platform::IsConsole(in.Fd()) ? platform::ReadLineNoEcho(in.Fd()) : base::ReadLine(in);
  (void)prompt_out.Write("\n");
  return line;
}

DeviceConn::DeviceConn(bool legacy, bool record) {
  std::shared_ptr<Slot> slot = fingerprint_;
  hc_ = redfish::NewHTTPClient({.legacy = legacy, .on_certificate = [slot](const std::string& fp) {
                                  std::call_once(slot->once, [&] {
                                    slot->value = fp;
                                    slot->set.store(true);
                                  });
                                }});
  if (record) {
    rec_ = httprec::NewRecorder(hc_);
    hc_ = rec_;
  }
}

std::string DeviceConn::fingerprint() const {
  return fingerprint_->set.load() ? fingerprint_->value : "";
}

void DeviceConn::finish(const std::string& record_path, std::string_view note, base::Writer& out,
                        base::Writer& err) const {
  std::string fp = fingerprint();
  if (!fp.empty()) base::Print(out, "\n证书指纹（SHA-256）：{}\n", fp);
  if (!rec_ || record_path.empty()) return;
  httprec::Cassette c = rec_->Snapshot();
  c.note = note;
  c.tool = buildinfo::Get().String();
  c.recorded_at = base::FormatRFC3339(std::chrono::system_clock::now());
  if (base::Error e = c.Save(record_path)) {
    base::Print(err, "保存诊断记录失败：{}\n", e.Text());
    return;
  }
  base::Print(out,
              "\n诊断记录已保存到 {}（{} 次请求）。\n记录里已去掉密码、会话令牌和设备 IP，但仍有型号、序列号、主机名等设备信息，发送前请先看一遍。\n",
              record_path, c.interactions.size());
}

}  // namespace kestrov::cmd
