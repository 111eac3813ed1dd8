// pexon_preview.node as the desktop shell loads it: argument and state rules, frames from a
// running stand-in engine, uncaught exceptions from onFrame, and the benchmark file.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { attachedEngine, waitFor } from './engine.mjs';

const require = createRequire(import.meta.url);
const preview = require(process.env.PEXON_PREVIEW_MODULE);
const childScript = fileURLToPath(new URL('./child.mjs', import.meta.url));

const PID_TEXT = "options.enginePid must be a positive integer (the PREVIEW_ATTACH reply's pid)";
const OPEN_TEXT = 'open(options, onFrame) expects an object and a function';
const RELEASE_TEXT = 'release(session, frameSeq) expects two non-negative integers';

function runChild(scenario, env) {
  const r = spawnSync(process.execPath, [childScript, scenario], {
    env: { ...process.env, ...env },
    encoding: 'utf8',
    timeout: 240000,
  });
  assert.equal(r.status, 0, `child ${scenario} failed:\n${r.stderr}`);
  return { result: JSON.parse(r.stdout.trim().split('\n').pop()), stderr: r.stderr };
}

describe('without an engine', () => {
  test('argument checks', () => {
    const f = () => {};
    const cases = [
      [() => preview.open({ enginePid: 0 }, f), TypeError, PID_TEXT],
      [() => preview.open({ enginePid: 1.5 }, f), TypeError, PID_TEXT],
      [() => preview.open({ enginePid: 4294967296 }, f), TypeError, PID_TEXT],
      [() => preview.open({ enginePid: '12' }, f), TypeError, PID_TEXT],
      [() => preview.open({}, f), TypeError, PID_TEXT],
      [() => preview.open({ enginePid: 5 }), TypeError, OPEN_TEXT],
      [() => preview.open(5, f), TypeError, OPEN_TEXT],
      [() => preview.open({ enginePid: 5 }, {}), TypeError, OPEN_TEXT],
      [() => preview.release(0, 5), TypeError, RELEASE_TEXT],
      [() => preview.release(1, -1), TypeError, RELEASE_TEXT],
      [() => preview.release(1, 0.5), TypeError, RELEASE_TEXT],
      [() => preview.release(1), TypeError, RELEASE_TEXT],
    ];
    for (const [call, type, message] of cases) assert.throws(call, (e) => e instanceof type && e.message === message);
  });

  test('a pid that passes the checks but has no engine', () => {
    // 4294967295 passes the range check; no engine has it.
    assert.throws(() => preview.open({ enginePid: 4294967295 }, () => {}), (e) =>
      !(e instanceof TypeError) && e.message.startsWith('preview open failed: shm_open(/PxNP_4294967295) failed: '));
    const pid = process.pid;
    const fn = Object.assign(() => {}, { enginePid: pid });  // a function is accepted as options
    assert.throws(() => preview.open(fn, () => {}), {
      message: `preview open failed: shm_open(/PxNP_${pid}) failed: No such file or directory -- ` +
        "did PREVIEW_ATTACH succeed, and is this the engine's notify name?",
    });
    assert.deepEqual(preview.stats(), { open: false });
    assert.equal(preview.release(2, 5), false);
    assert.equal(preview.close(), undefined);
    assert.equal(preview.close(1, 2), undefined);
  });
});

describe('against a running engine', () => {
  let engine;
  before(async () => { engine = await attachedEngine(); });
  after(async () => { preview.close(); await engine?.stop(); });

  test('sessions, frames, release and stats', async () => {
    const frames = [];
    // The failed opens above used up no number.
    const session = preview.open({ enginePid: engine.pid }, (frame) => frames.push(frame));
    assert.equal(session, 1);
    assert.throws(() => preview.open({ enginePid: 0 }, 5), { message: 'already open; close() first' });
    await waitFor(() => frames.length >= 2, 60000, 'two frames');

    const frame = frames[0];
    assert.deepEqual(Object.keys(frame), ['session', 'handle', 'generation', 'width', 'height', 'frameSeq', 'publishedAtUs']);
    assert.equal(frame.session, 1);
    assert.equal(frame.width, 1920);
    assert.equal(frame.height, 1080);
    assert.ok(Buffer.isBuffer(frame.handle.ioSurface));
    assert.equal(frame.handle.ioSurface.length, 8);
    assert.ok(frame.publishedAtUs > Date.now() * 1000 - 600e6);
    assert.ok(frames[1].frameSeq > frame.frameSeq);

    assert.equal(preview.release(1, frame.frameSeq), true);
    assert.throws(() => preview.release(1, frame.frameSeq), (e) =>
      !(e instanceof TypeError) && e.message === `release: frame ${frame.frameSeq} is not in flight`);
    assert.equal(preview.release(2, frames[1].frameSeq), false);

    // The source counts a frame as delivered just after handing it on, so the callback can run first.
    await waitFor(() => preview.stats().delivered >= 2, 60000, 'two frames counted as delivered');
    const stats = preview.stats();
    assert.deepEqual(Object.keys(stats), ['open', 'session', 'wakes', 'seqlockFailures', 'hiddenWakes',
      'duplicateWakes', 'trioRefreshes', 'trioOpenFailures', 'poolExhaustedDrops', 'acquireTimeouts',
      'copyFailures', 'deviceLost', 'sinkRejected', 'delivered', 'released', 'discarded', 'inflight', 'copyUsAvg',
      'copyUsMax', 'gpu', 'lastError']);
    assert.equal(stats.open, true);
    assert.equal(stats.session, 1);
    assert.equal(stats.gpu, 'Pexon Soft GPU');
    assert.equal(stats.released, 1);
    assert.ok(stats.delivered >= 2);
    assert.ok(stats.copyUsAvg > 0);

    assert.equal(preview.close(), undefined);
    assert.deepEqual(preview.stats(), { open: false });
    assert.equal(preview.release(1, frames[1].frameSeq), false);

    const again = [];
    assert.equal(preview.open({ enginePid: engine.pid }, (f) => again.push(f)), 2);
    await waitFor(() => again.length >= 1, 60000, 'a frame of session 2');
    assert.equal(again[0].session, 2);
    preview.close();
  });
});

describe('in processes of their own', () => {
  test('an exception from onFrame is uncaught, the frame discarded, and frames keep coming', () => {
    const { result } = runChild('throwing-callback', {});
    assert.deepEqual(result.errors, ['boom from onFrame']);
    assert.ok(result.frames >= 3);
    assert.equal(result.stats.discarded, 1);
  });

  test('frames still queued when the session closes or the process ends are dropped safely', () => {
    // Freed memory is filled and never parked in the thread cache, so a read of the module's
    // state after it is freed crashes at once instead of now and then.
    const { result } = runChild('close-with-queued-frames',
      { GLIBC_TUNABLES: 'glibc.malloc.tcache_count=0', MALLOC_PERTURB_: '165' });
    assert.equal(result.closes, 3);
    assert.deepEqual(result.errors, []);
  });

  test('the benchmark file after close', () => {
    const dir = mkdtempSync(join(tmpdir(), 'pexon-bench-'));
    try {
      runChild('frames', { PEXON_BENCHMARK_DIR: dir, PEXON_BENCHMARK_WORKLOAD: 'node test workload' });
      const files = readdirSync(dir);
      assert.equal(files.length, 1);
      assert.match(files[0], /^preview_transport-[0-9a-f]+\.jsonl$/);
      const records = readFileSync(join(dir, files[0]), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
      const run = records[0];
      assert.equal(run.record_type, 'benchmark_run');
      assert.equal(run.source, 'preview_transport');
      assert.equal(run.platform, 'linux');
      assert.equal(run.workload, 'node test workload');
      const copies = records.filter((r) => r.variant === 'copy');
      assert.ok(copies.some((r) => r.data.outcome === 'delivered'));
      const summaries = records.filter((r) => r.variant === 'summary');
      assert.equal(summaries.length, 1);
      assert.equal(summaries[0].data.copy_race_drop_count, 0);
      assert.equal(records.at(-1).variant, 'summary');
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('a directory without a workload disables the writer once', () => {
    const dir = join(mkdtempSync(join(tmpdir(), 'pexon-bench-')), 'out');
    try {
      const { stderr } = runChild('frames', { PEXON_BENCHMARK_DIR: dir, PEXON_BENCHMARK_WORKLOAD: '' });
      assert.equal(stderr.split('Pexon benchmark disabled: PEXON_BENCHMARK_WORKLOAD is required\n').length, 2);
      assert.throws(() => readdirSync(dir));
    } finally {
      rmSync(join(dir, '..'), { recursive: true, force: true });
    }
  });
});
