/*
 * Tests ChromaKeyProcessor, which owns an optional keying backend and forwards processing, output
 * and person-matte calls to it. With no backend, or one dropped after a failed initialize, every
 * call returns false, zero or empty, and some calls log an error. preparePersonMatte also sends a
 * failure to the reporter set with setMatteFailures. FakeKeyer scripts the backend's answers and
 * records what reaches it.
 */
#include <gtest/gtest.h>

#include "chroma/ChromaKeyProcessor.h"
#include "telemetry/PersonMatteFailureReporter.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;

namespace {

// Keeps every failure the processor reports so tests can count and inspect them.
class RecordingFailures : public pexon::telemetry::PersonMatteFailures {
 public:
  void Report(const pexon::telemetry::PersonMatteFailure& failure) override { reports.push_back(failure); }
  std::vector<pexon::telemetry::PersonMatteFailure> reports;
};

class FakeKeyer : public IChromaKeyBackend {
 public:
  // When given a flag, the destructor sets it, letting a test see that the processor destroyed its
  // backend.
  explicit FakeKeyer(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~FakeKeyer() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  bool initialize(IGPUDevice*) override { return initializes; }
  bool process(const RawImage& image, const ChromaKeyParams&) override {
    processed += 1;
    lastWidth = image.width;
    return keys;
  }
  bool processPixelBuffer(void*, const std::shared_ptr<void>&, const ChromaKeyParams&) override {
    pixelBuffers += 1;
    return keys;
  }
  bool processTexture(const GPUTextureHandle&, const ChromaKeyParams&) override {
    textures += 1;
    return keys;
  }
  // Succeeds when matteRuns is set; otherwise fills in the failure that the processor is expected
  // to report and to return as its why text.
  bool preparePersonMatte(const PersonMatteStart&, pexon::telemetry::PersonMatteFailure& failure) override {
    if (matteRuns) return true;
    failure.reason = pexon::telemetry::PersonMatteFailureReason::Unsupported;
    failure.runtime = "metal";
    failure.why = "the person matte needs Apple silicon";
    return false;
  }
  std::string failure() const override { return "kernel failed"; }
  std::uint64_t personMatteRuns() const override { return 4; }
  void advancePersonMatte() override { advanced += 1; }
  GPUTextureHandle getOutputHandle() const override { return {reinterpret_cast<void*>(0x10), 64, 36, 1}; }
  int outputWidth() const override { return 64; }
  int outputHeight() const override { return 36; }

  bool initializes = true;
  bool keys = true;
  bool matteRuns = false;
  int processed = 0, pixelBuffers = 0, textures = 0, advanced = 0, lastWidth = 0;

 private:
  bool* destroyed_;
};

}  // namespace

TEST(ChromaKeyProcessor, WithoutBackendEveryCallRefusesHarmlessly) {
  LogCapture log("chroma");
  ChromaKeyProcessor processor;
  RecordingFailures failures;
  processor.setMatteFailures(&failures);
  const ChromaKeyParams params;

  // An empty image is refused before the backend is looked at, so the first log line names the
  // empty input, not the missing backend. processPixelBuffer refuses without logging, so four
  // calls log only three lines.
  EXPECT_FALSE(processor.process(RawImage{}, params));
  std::uint8_t pixel[4] = {};
  EXPECT_FALSE(processor.process(RawImage{pixel, 1, 1, 4, false}, params));
  EXPECT_FALSE(processor.processTexture(GPUTextureHandle{}, params));
  int buffer = 0;
  EXPECT_FALSE(processor.processPixelBuffer(&buffer, nullptr, params));
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "error|process() called with empty input",
                "error|process() called but backend is null (initialize failed or not called)",
                "error|processTexture() called but backend is null (initialize failed or not called)"}));

  // Without a backend the getters return empty text, zero counts, a null output handle and zero
  // size, and advancePersonMatte does nothing.
  EXPECT_EQ(processor.failure(), "");
  EXPECT_EQ(processor.personMatteRuns(), 0u);
  processor.advancePersonMatte();
  EXPECT_EQ(processor.getOutputHandle().native, nullptr);
  EXPECT_EQ(processor.outputWidth(), 0);
  EXPECT_EQ(processor.outputHeight(), 0);

  std::string reason;
  // Both person-matte calls give the same reason text; preparePersonMatte also reports one NoKeyer
  // failure with runtime "none" and that text.
  EXPECT_FALSE(processor.measurePersonMatte(reason).has_value());
  EXPECT_EQ(reason, "the GPU chroma pipeline is unavailable (initialize failed or not called)");

  std::string why;
  EXPECT_FALSE(processor.preparePersonMatte(PersonMatteStart{}, why));
  EXPECT_EQ(why, "the GPU chroma pipeline is unavailable (initialize failed or not called)");
  ASSERT_EQ(failures.reports.size(), 1u);
  EXPECT_EQ(failures.reports[0].reason, pexon::telemetry::PersonMatteFailureReason::NoKeyer);
  EXPECT_EQ(failures.reports[0].runtime, "none");
  EXPECT_EQ(failures.reports[0].why, why);
}

TEST(ChromaKeyProcessor, BackendThatFailsToInitialiseIsDropped) {
  bool destroyed = false;
  auto keyer = std::make_unique<FakeKeyer>(&destroyed);
  keyer->initializes = false;
  ChromaKeyProcessor processor(std::move(keyer));
  // The constructor keeps the backend; only initialize, when the backend's own initialize returns
  // false, destroys and drops it.
  EXPECT_TRUE(processor.hasBackend());
  processor.initialize(nullptr);
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(processor.hasBackend());
  EXPECT_FALSE(processor.processTexture(GPUTextureHandle{}, ChromaKeyParams{}));
}

TEST(ChromaKeyProcessor, ForwardsToTheBackend) {
  auto owned = std::make_unique<FakeKeyer>();
  FakeKeyer* keyer = owned.get();
  ChromaKeyProcessor processor(std::move(owned));
  processor.initialize(nullptr);
  ASSERT_TRUE(processor.hasBackend());
  const ChromaKeyParams params;

  std::uint8_t pixels[8] = {};
  EXPECT_TRUE(processor.process(RawImage{pixels, 2, 1, 4, false}, params));
  EXPECT_EQ(keyer->lastWidth, 2);
  // A null pixel buffer is refused before the backend, so only the second call counts in
  // pixelBuffers.
  EXPECT_FALSE(processor.processPixelBuffer(nullptr, nullptr, params)) << "a null buffer is refused";
  int buffer = 0;
  EXPECT_TRUE(processor.processPixelBuffer(&buffer, nullptr, params));
  EXPECT_TRUE(processor.processTexture(GPUTextureHandle{}, params));
  EXPECT_EQ(keyer->pixelBuffers, 1);
  EXPECT_EQ(keyer->textures, 1);
  processor.advancePersonMatte();
  EXPECT_EQ(keyer->advanced, 1);
  // Counts, failure text and output size are the backend's own values, passed through unchanged.
  EXPECT_EQ(processor.personMatteRuns(), 4u);
  EXPECT_EQ(processor.failure(), "kernel failed");
  EXPECT_EQ(processor.getOutputHandle().width, 64);
  EXPECT_EQ(processor.outputHeight(), 36);

  // Even with a backend, measurePersonMatte gives no value here and fills in why.
  std::string reason;
  EXPECT_FALSE(processor.measurePersonMatte(reason).has_value());
  EXPECT_EQ(reason, "only the Windows person matte is measured");
}

TEST(ChromaKeyProcessor, PersonMatteFailuresGoToTheReporter) {
  auto owned = std::make_unique<FakeKeyer>();
  FakeKeyer* keyer = owned.get();
  ChromaKeyProcessor processor(std::move(owned));
  std::string why;
  // initialize is never called in this test, yet preparePersonMatte still reaches the backend and
  // copies its why text.
  EXPECT_FALSE(processor.preparePersonMatte(PersonMatteStart{}, why)) << "no reporter set: still refuses";
  EXPECT_EQ(why, "the person matte needs Apple silicon");

  RecordingFailures failures;
  processor.setMatteFailures(&failures);
  EXPECT_FALSE(processor.preparePersonMatte(PersonMatteStart{}, why));
  ASSERT_EQ(failures.reports.size(), 1u);
  EXPECT_EQ(failures.reports[0].reason, pexon::telemetry::PersonMatteFailureReason::Unsupported);
  EXPECT_EQ(failures.reports[0].runtime, "metal");

  keyer->matteRuns = true;
  why.clear();
  // On success why is left as it was, cleared here to empty, and no report is made.
  EXPECT_TRUE(processor.preparePersonMatte(PersonMatteStart{}, why));
  EXPECT_EQ(why, "");
  EXPECT_EQ(failures.reports.size(), 1u) << "a successful start reports nothing";
}
