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
