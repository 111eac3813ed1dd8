#pragma once
// The update framework's classes as a loaded framework offers them: C tables of the
// initialisers and messages the updater module sends, found by class name with dlsym, and the
// delegate tables through which the framework calls back (on its own thread). Every string is
// UTF-8; a string argument handed to a delegate is valid for the call only and may be null.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// An appcast item, as the module reads it.
typedef struct PexonSUAppcastItem {
  const char* displayVersionString;
  const char* versionString;
  int64_t contentLength;
} PexonSUAppcastItem;

typedef struct PexonSUError {
  const char* domain;
  int64_t code;
  const char* localizedDescription;
} PexonSUError;

typedef struct SPUStandardUserDriverDelegate {
  void* self;
  bool (*supportsGentleScheduledUpdateReminders)(void* self);
  bool (*standardUserDriverShouldHandleShowingScheduledUpdate_andInImmediateFocus)(
      void* self, const PexonSUAppcastItem* update, bool immediateFocus);
  void (*standardUserDriverWillHandleShowingUpdate_forUpdate_state)(void* self, bool handleShowingUpdate,
                                                                      const PexonSUAppcastItem* update,
                                                                      int64_t state);
  void (*standardUserDriverDidReceiveUserAttentionForUpdate)(void* self, const PexonSUAppcastItem* update);
  void (*standardUserDriverWillFinishUpdateSession)(void* self);
  void (*standardUserDriverWillShowModalAlert)(void* self);
  void (*standardUserDriverDidShowModalAlert)(void* self);
} SPUStandardUserDriverDelegate;

// Adds one allowed channel; called by the delegate inside allowedChannelsForUpdater.
typedef void (*PexonSUAddChannel)(void* context, const char* channel);

typedef struct SPUUpdaterDelegate {
  void* self;
  void (*allowedChannelsForUpdater)(void* self, void* context, PexonSUAddChannel add);
  void (*updater_didFindValidUpdate)(void* self, const PexonSUAppcastItem* item);
  void (*updaterDidNotFindUpdate_error)(void* self, const PexonSUError* error);
  void (*updater_userDidMakeChoice_forUpdate_state)(void* self, int64_t choice, const PexonSUAppcastItem* item,
                                                     int64_t state);
  void (*updater_willDownloadUpdate_withRequest)(void* self, const PexonSUAppcastItem* item, const char* requestUrl);
  void (*updater_didDownloadUpdate)(void* self, const PexonSUAppcastItem* item);
  void (*updater_failedToDownloadUpdate_error)(void* self, const PexonSUAppcastItem* item, const PexonSUError* error);
  void (*userDidCancelDownload)(void* self);
  void (*updater_willInstallUpdate)(void* self, const PexonSUAppcastItem* item);
  void (*updater_didAbortWithError)(void* self, const PexonSUError* error);
} SPUUpdaterDelegate;

// Exported as "SPUStandardUserDriver". The delegate table must outlive the driver.
typedef struct SPUStandardUserDriverClass {
  void* (*initWithHostBundle_delegate)(const char* hostBundlePath, const SPUStandardUserDriverDelegate* delegate);
  void (*showUpdateInFocus)(void* driver);
  void (*release)(void* driver);
} SPUStandardUserDriverClass;

// Exported as "SPUUpdater". The delegate table must outlive the updater.
typedef struct SPUUpdaterClass {
  void* (*initWithHostBundle_applicationBundle_userDriver_delegate)(const char* hostBundlePath,
                                                                    const char* applicationBundlePath,
                                                                    void* userDriver,
                                                                    const SPUUpdaterDelegate* delegate);
  // False with `error` filled in; its strings stay valid until the updater is released.
  bool (*startUpdater)(void* updater, PexonSUError* error);
  void (*checkForUpdates)(void* updater);
  void (*checkForUpdatesInBackground)(void* updater);
  void (*release)(void* updater);
} SPUUpdaterClass;

// Exported as "PexonSUModalAlert": the standard user interface's modal alert, which is the
// application's modal window while it is open.
typedef struct PexonSUModalAlertClass {
  bool (*isOpen)(void);
  void (*abortModal)(void);
} PexonSUModalAlertClass;

#ifdef __cplusplus
}
#endif
