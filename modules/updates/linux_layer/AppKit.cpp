/*
 * Answers the updater module's questions about the application on Linux: whether this process owns
 * the X11 active window, whether the update framework's modal alert is open, a serial queue that
 * serves as the main queue, and a boot-time clock. UseModalAlert publishes the alert table once
 * through an atomic pointer that the other calls read.
 */
#include "linux_layer/AppKit.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/screen/x11/X11Activation.h"
#include "platform/SerialWorker.h"

namespace pexon::updates::appkit {

namespace {

std::atomic<const PexonSUModalAlertClass*> gModalAlert{nullptr};

const char* TestSetting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

bool ApplicationIsActive() {
  // Any value other than "1", such as "0" or "yes", reports inactive.
  if (const char* active = TestSetting("PEXON_TEST_APP_ACTIVE")) return std::string(active) == "1";
  const auto pid = pexon::screen::x11::ActiveWindowPid();
  return pid && static_cast<pid_t>(*pid) == getpid();
}

void UseModalAlert(const PexonSUModalAlertClass* alert) { gModalAlert.store(alert); }

bool ApplicationHasModalWindow() {
  const auto* alert = gModalAlert.load();
  return alert != nullptr && alert->isOpen != nullptr && alert->isOpen();
}

void AbortModal() {
  const auto* alert = gModalAlert.load();
  if (alert != nullptr && alert->abortModal != nullptr) alert->abortModal();
}

void DispatchMain(std::function<void()> job) {
  // Never destroyed: jobs may still be queued while the process exits.
  static auto* queue = new SerialWorker("pexon.main");
  queue->post(std::move(job));
}

double SystemUptime() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  double uptime = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  // strtod gives 0 for text it cannot parse; 100.5 s since boot with offset "40" gives 140.5.
  if (const char* offset = TestSetting("PEXON_TEST_UPTIME_OFFSET")) uptime += std::strtod(offset, nullptr);
  return uptime;
}

}  // namespace pexon::updates::appkit
