// The system report of start-up: engine version, processors, operating system, CPU.
#include "platform/clock.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "core/engine_state.h"
#include "runtime/lifecycle.h"
#include "vexil.h"

namespace vx {

void LogSystemInformation() {
  EngineRuntime& r = Runtime();
  LogWrite(u"システムの情報を出力します\n");
  LogWriteFormat(u"Vexil Ver%s", VEXIL_VERSION_TEXT);

  SetProcessorCount(platform::ProcessorCount());
  LogWriteFormat(u"論理プロセッサの数 : %d", ProcessorCount());

  // Not one of the listed Windows versions: the version code stays 0.
  platform::OsInfo os = platform::ReadOsInfo();
  r.osCode = 0;
  std::u16string name = platform::Utf8ToUtf16(os.name.c_str());
  std::u16string details = platform::Utf8ToUtf16(os.details.c_str());
  LogWrite(u"ＯＳ  ");
  LogWriteFormat(u"%s ( Build %d %s )", name.c_str(), os.build, details.c_str());

  platform::CpuInfo cpu = platform::ReadCpuInfo();
  if (!cpu.hasCpuid) LogWrite(u"ＣＰＵＩＤ命令は使えません\n");
  if (!cpu.vendor.empty()) {
    std::u16string vendor = platform::Utf8ToUtf16(cpu.vendor.c_str());
    LogWrite(u"ＣＰＵベンダ：");
    LogWrite(vendor.c_str());
    LogWrite(u"\n");
  }
  if (!cpu.brand.empty()) {
    std::u16string brand = platform::Utf8ToUtf16(cpu.brand.c_str());
    LogWriteFormat(u"ＣＰＵ名：%s", brand.c_str());
  }
  if (cpu.hasCpuid) {
    LogWrite(cpu.mmx ? u"ＭＭＸ命令を使用します\n" : u"ＭＭＸは使えません\n");
    if (cpu.sse) LogWrite(u"ＳＳＥ命令が使用可能です\n");
    if (cpu.sse2) LogWrite(u"ＳＳＥ２命令が使用可能です\n");
  }
  // No time-stamp counter is offered on this platform, so no clock speed is measured.
}

}  // namespace vx
