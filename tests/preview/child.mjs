// Runs one scenario in a process of its own (the benchmark writer and uncaught exceptions are
// per process) and prints its findings as one JSON line.
import { createRequire } from 'node:module';
import { attachedEngine, waitFor } from './engine.mjs';

const require = createRequire(import.meta.url);
const preview = require(process.env.PEXON_PREVIEW_MODULE);
const scenario = process.argv[2];

async function main() {
  const engine = await attachedEngine();
  try {
    const frames = [];
    const errors = [];
    process.on('uncaughtException', (e) => errors.push(e.message));
    let throwOnce = scenario === 'throwing-callback';
    const session = preview.open({ enginePid: engine.pid }, (frame) => {
      if (throwOnce) {
        throwOnce = false;
        throw new Error('boom from onFrame');
      }
      frames.push(frame);
      preview.release(frame.session, frame.frameSeq);
    });
    await waitFor(() => frames.length >= 3, 60000, 'three frames');
    const stats = preview.stats();
    if (scenario === 'close-with-queued-frames') {
      // Hold the JavaScript thread while frames pile up in the module's queue, then close (or, the
      // second time round, leave the process with a session open) with them still undelivered.
      let closes = 0;
      for (let round = 0; round < 4; round++) {
        if (round > 0) preview.open({ enginePid: engine.pid }, () => {});
        const seen = preview.stats().delivered;
        const deadline = Date.now() + 60000;
        while (preview.stats().delivered < seen + 2 && Date.now() < deadline) { /* busy: no callback can run */ }
        if (preview.stats().delivered < seen + 2) throw new Error('no frames queued within 60 s');
        if (round < 3) { preview.close(); closes++; }
      }
      return { session, errors, stats, frames: frames.length, closes };
    }
    preview.close();
    return { session, errors, stats, frames: frames.length };
  } finally {
    await engine.stop();
  }
}

main().then(
  (r) => { process.stdout.write(JSON.stringify(r) + '\n'); process.exit(0); },
  (e) => { process.stderr.write(String(e && e.stack || e) + '\n'); process.exit(1); },
);
