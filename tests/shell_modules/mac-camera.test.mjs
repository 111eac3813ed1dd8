// pexon_mac_camera as the shell loads it: argument rules, the application of a process (bundles,
// desktop entries, exited processes) and the virtual camera's visibility while PexonMacVCam runs.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { loadModule, startProgram, tempDir, throwsExactly, useDataFolders, waitFor } from './helpers.mjs';

const camera = loadModule('PEXON_MAC_CAMERA_MODULE');
const VCAM_UID = '3D52AB0C-5234-4863-A6D9-693F0938BC05';
const EMPTY = { bundleId: '', path: '', name: '' };
const SLEEP = '/bin/sleep';

function infoPlist(identifier) {
  return '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>\n' +
    (identifier ? `<key>CFBundleIdentifier</key><string>${identifier}</string>\n` : '') + '</dict></plist>\n';
}

// A copy of sleep at `path`, started; stopped when the test ends.
async function runCopy(t, path) {
  mkdirSync(join(path, '..'), { recursive: true });
  copyFileSync(SLEEP, path);
  chmodSync(path, 0o755);
  const program = startProgram(path, ['600']);
  t.after(() => program.stop());
  // The kernel's link names the copy once the process runs it.
  const pid = program.child.pid;
  await waitFor(() => {
    try {
      return readlinkSync(`/proc/${pid}/exe`) === path;
    } catch {
      return false;
    }
  }, 60000, `${path} to run`);
  return pid;
}


test('exports', () => {
  assert.deepEqual(Object.keys(camera).sort(), ['appForPid', 'cameraDeviceVisible']);
});

test('wrong calls throw their TypeErrors and return no promise', () => {
  const cases = [
    [() => camera.cameraDeviceVisible(), 'cameraDeviceVisible(uniqueId)'],
    [() => camera.cameraDeviceVisible(1), 'cameraDeviceVisible(uniqueId)'],
    [() => camera.cameraDeviceVisible(VCAM_UID, 1), 'cameraDeviceVisible(uniqueId)'],
    [() => camera.appForPid('1'), 'appForPid(pid)'],
    [() => camera.appForPid(), 'appForPid(pid)'],
    [() => camera.appForPid(1, 2), 'appForPid(pid)'],
  ];
  for (const [call, message] of cases) throwsExactly(call, TypeError, message);
});

describe('appForPid', () => {
  test('an exited process, or a pid nobody has, gives the empty record', async (t) => {
    useDataFolders(t);
    const child = spawn('true');
    await new Promise((resolve) => child.on('exit', resolve));
    assert.deepEqual(camera.appForPid(child.pid), EMPTY);
    for (const pid of [0, -1, 2147483647]) assert.deepEqual(camera.appForPid(pid), EMPTY);
  });

  test('a tool outside any bundle that no desktop entry names gives the empty record', async (t) => {
    const dir = tempDir(t);
    useDataFolders(t);
    const pid = await runCopy(t, join(dir, 'bin', 'tool'));
    assert.deepEqual(camera.appForPid(pid), EMPTY);
  });

  test('a nested application reports the outermost bundle', async (t) => {
    const dir = tempDir(t);
    useDataFolders(t);
    const caller = join(dir, 'Caller.app');
    const agent = join(caller, 'Contents', 'Frameworks', 'Agent.app');
    mkdirSync(join(agent, 'Contents'), { recursive: true });
    writeFileSync(join(caller, 'Contents', 'Info.plist'), infoPlist('com.example.caller'));
    writeFileSync(join(agent, 'Contents', 'Info.plist'), infoPlist('com.example.agent'));
    const pid = await runCopy(t, join(agent, 'Contents', 'MacOS', 'Agent'));
    const expected = { bundleId: 'com.example.caller', path: caller, name: 'Caller' };
    assert.deepEqual(camera.appForPid(pid), expected);
  });

  test('an outer bundle without an identifier is not the answer', async (t) => {
    const dir = tempDir(t);
    useDataFolders(t);
    const outer = join(dir, 'Plain.app');
    mkdirSync(join(outer, 'Contents'), { recursive: true });
    writeFileSync(join(outer, 'Contents', 'Info.plist'), infoPlist(null));
    const pid = await runCopy(t, join(outer, 'Contents', 'MacOS', 'Plain'));
    assert.deepEqual(camera.appForPid(pid), EMPTY);
  });

  test('a desktop entry of the executable gives its id, path and name', async (t) => {
    const dir = tempDir(t);
    const data = useDataFolders(t);
    const tool = join(dir, 'bin', 'viewer');
    const folder = join(data, 'home', 'applications', 'pexon');
    mkdirSync(folder, { recursive: true });
    const entry = join(folder, 'viewer.desktop');
    writeFileSync(entry, `[Desktop Entry]\nType=Application\nName=Viewer.App\nName[fr]=Visionneuse\nExec=${tool} --open %f\n`);
    // An entry of the same id in a later folder is shadowed.
    mkdirSync(join(data, 'system', 'applications', 'pexon'), { recursive: true });
    writeFileSync(join(data, 'system', 'applications', 'pexon', 'viewer.desktop'),
      `[Desktop Entry]\nType=Application\nName=Shadowed\nExec=${tool}\n`);
    const pid = await runCopy(t, tool);
    const lang = process.env.LANG;
    t.after(() => { if (lang === undefined) delete process.env.LANG; else process.env.LANG = lang; });
    delete process.env.LC_ALL;
    delete process.env.LC_MESSAGES;
    process.env.LANG = 'C';
    const record = camera.appForPid(pid);
    // The display name loses a trailing ".app" in any case; a name without it stays whole.
    assert.deepEqual(record, { bundleId: 'pexon-viewer.desktop', path: entry, name: 'Viewer' });
    process.env.LANG = 'fr_FR.UTF-8';
    assert.deepEqual(camera.appForPid(pid), { bundleId: 'pexon-viewer.desktop', path: entry, name: 'Visionneuse' });
  });
});

test('the virtual camera is visible only while PexonMacVCam runs', async (t) => {
  process.env.PEXON_VCAM_HOST = `pexon.vcam-host.shell-test.${process.pid}`;
  t.after(() => { delete process.env.PEXON_VCAM_HOST; });
  assert.equal(await camera.cameraDeviceVisible(VCAM_UID), false);
  assert.equal(await camera.cameraDeviceVisible('no-such-camera'), false);
  assert.equal(await camera.cameraDeviceVisible(''), false);

  const extension = startProgram(process.env.PEXON_MACVCAM_BIN, []);
  t.after(() => extension.stop());
  await waitFor(() => camera.cameraDeviceVisible(VCAM_UID), 60000, 'the virtual camera');
  const lookups = await Promise.all([1, 2, 3, 4].map(() => camera.cameraDeviceVisible(VCAM_UID)));
  assert.deepEqual(lookups, [true, true, true, true]);
  assert.equal(await camera.cameraDeviceVisible('no-such-camera'), false);

  await extension.stop();
  await waitFor(async () => !(await camera.cameraDeviceVisible(VCAM_UID)), 60000, 'the camera to go');
});
