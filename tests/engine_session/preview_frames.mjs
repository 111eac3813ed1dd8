// Attaches pexon_preview to a running engine the way the desktop shell does, takes the frames it
// hands over, releases each, and prints one JSON line with what it received before it exits.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const preview = require(process.env.PEXON_PREVIEW_MODULE);
const enginePid = Number(process.env.PEXON_ENGINE_PID);
const wanted = Number(process.env.PEXON_PREVIEW_FRAMES || '10');

const frames = [];
const session = preview.open({ enginePid }, (frame) => {
  frames.push({ width: frame.width, height: frame.height, frameSeq: frame.frameSeq });
  preview.release(frame.session, frame.frameSeq);
});

const deadline = Date.now() + 120000;
const timer = setInterval(() => {
  if (frames.length < wanted && Date.now() < deadline) return;
  clearInterval(timer);
  const stats = preview.stats();
  preview.close();
  const increasing = frames.every((f, i) => i === 0 || f.frameSeq > frames[i - 1].frameSeq);
  console.log(JSON.stringify({ session, frames: frames.length, first: frames[0] ?? null, increasing,
    delivered: stats.delivered, released: stats.released }));
  process.exitCode = frames.length >= wanted ? 0 : 1;
}, 50);
