// pexon_app_activation as the shell loads it: the running applications of an X server of the
// test's own (Xvfb) and bringing the test window to the front.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { loadModule, startProgram, throwsExactly, useDataFolders } from './helpers.mjs';
import { startXvfb } from './xvfb.mjs';

const activation = loadModule('PEXON_APP_ACTIVATION_MODULE');
const WINDOW_BIN = process.env.PEXON_X11_TEST_WINDOW;


test('exports and argument checks', () => {
  assert.deepEqual(Object.keys(activation).sort(), ['activate', 'runningApplications']);
  for (const call of [() => activation.activate('x'), () => activation.activate('1'), () => activation.activate(),
    () => activation.activate(1, 2), () => activation.activate(null)]) {
    throwsExactly(call, TypeError, 'activate(pid)');
  }
});

test('without a display nothing runs and nothing activates', () => {
  const display = process.env.DISPLAY;
  delete process.env.DISPLAY;
  try {
    assert.deepEqual(activation.runningApplications(), []);
    assert.equal(activation.activate(process.pid), false);
  } finally {
    if (display !== undefined) process.env.DISPLAY = display;
  }
});

describe('under Xvfb', () => {
  let xvfb;
  before(async () => {
    xvfb = await startXvfb();
    process.env.DISPLAY = xvfb.display;
  });
  after(async () => {
    delete process.env.DISPLAY;
    await xvfb?.stop();
  });

  async function openWindow(t, name) {
    const window = startProgram(WINDOW_BIN, [name]);
    t.after(() => window.stop());
    await window.waitForLine(/^ready (\d+)$/);
    return window;
  }

  test('the test window is listed with its pid and class, and activates', async (t) => {
    useDataFolders(t);
    const first = await openWindow(t, 'PexonFirstWindow');
    const second = await openWindow(t, 'PexonSecondWindow');
    const list = activation.runningApplications();
    for (const entry of list) {
      assert.equal(typeof entry.pid, 'number');
      assert.ok(entry.pid > 0, JSON.stringify(entry));
      assert.equal(typeof entry.name, 'string');
    }
    assert.equal(new Set(list.map((e) => e.pid)).size, list.length, 'one entry per process');
    assert.deepEqual(list.find((e) => e.pid === first.child.pid), { pid: first.child.pid, name: 'PexonFirstWindow' });
    assert.deepEqual(list.find((e) => e.pid === second.child.pid), { pid: second.child.pid, name: 'PexonSecondWindow' });

    assert.equal(activation.activate(first.child.pid), true);
    await first.waitForLine(/^focus$/);
    assert.equal(activation.activate(second.child.pid), true);
    await second.waitForLine(/^focus$/);
  });

  test('a desktop entry of the executable names the application', async (t) => {
    const data = useDataFolders(t);
    const folder = join(data, 'system', 'applications');
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'pexon-window.desktop'),
      `[Desktop Entry]\nType=Application\nName=Test Window\nName[de]=Testfenster\nExec="${WINDOW_BIN}" %U\n`);
    const window = await openWindow(t, 'PexonNamedWindow');
    const lang = process.env.LANG;
    t.after(() => { if (lang === undefined) delete process.env.LANG; else process.env.LANG = lang; });
    delete process.env.LC_ALL;
    delete process.env.LC_MESSAGES;
    for (const [locale, name] of [['C', 'Test Window'], ['de_AT.UTF-8', 'Testfenster']]) {
      process.env.LANG = locale;
      const entry = activation.runningApplications().find((e) => e.pid === window.child.pid);
      assert.deepEqual(entry, { pid: window.child.pid, name });
    }
  });

  test('a pid without a window is not activated', () => {
    assert.equal(activation.activate(2147483647), false);
    assert.equal(activation.activate(0), false);
    assert.equal(activation.activate(-1), false);
    assert.equal(activation.activate(process.pid), false);
  });
});
