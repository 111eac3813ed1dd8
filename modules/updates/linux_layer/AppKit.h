#pragma once
// What the updater module needs of the application: whether it is the active application (its
// window is the X11 active window), its modal window (the update framework's modal alert), the
// main dispatch queue (a serial thread of the module) and the system uptime.
//
// Test settings, read at each call and set only by tests: PEXON_TEST_APP_ACTIVE ("1" or "0")
// stands for the active state, PEXON_TEST_UPTIME_OFFSET (seconds) is added to the uptime.
#include <functional>

#include "framework/UpdateFrameworkAbi.h"

namespace pexon::updates::appkit {

// True when the X11 active window carries this process's pid; false without a display.
bool ApplicationIsActive();

// The modal window comes from the loaded update framework's modal alert.
void UseModalAlert(const PexonSUModalAlertClass* alert);
bool ApplicationHasModalWindow();
void AbortModal();

// Runs `job` on the main dispatch queue, after the caller returns.
void DispatchMain(std::function<void()> job);

// Seconds since boot.
double SystemUptime();

}  // namespace pexon::updates::appkit
