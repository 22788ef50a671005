// Offline, with an empty npm cache, the browser tests report themselves skipped with the reason
// instead of failing; a failure of another kind still fails. The registry is a loopback port
// that nobody listens on, or a loopback server that answers every request with 500.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import { freePort, temporaryFolder } from '../dev-backend/test/support.mjs';

const run = path.join(path.dirname(fileURLToPath(import.meta.url)), 'run.sh');
let npmMissing = false;
try {
  execFileSync('npm', ['--version'], { stdio: 'ignore' });
} catch {
  npmMissing = 'npm is not installed (scripts/install-deps.sh installs it)';
}

// run.sh with `args` against the registry `registry`; resolves to {status, output}. (Not
// spawnSync: the registry of the second test runs in this process.)
function runWith(registry, args) {
  const child = spawn('sh', [run, ...args], {
    env: {
      ...process.env,
      npm_config_registry: registry,
      npm_config_fetch_retries: '0',
      // Any executable stands in for the browsers: they are not started here.
      VELKOR_CHROMIUM: '/bin/sh',
      VELKOR_FIREFOX: '/bin/sh',
    },
  });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  return new Promise((resolve) => child.on('close', (status) => resolve({ status, output })));
}

test('with no registry and nothing cached, installing and every test are skipped with the reason',
  { skip: npmMissing }, async (t) => {
    const folder = temporaryFolder('velkor-offline-');
    t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
    const registry = `http://127.0.0.1:${await freePort()}/`;
    const reason = 'skipped: the browser tests\' npm packages (playwright-core) cannot be fetched '
      + '(ECONNREFUSED) and are not in npm\'s cache';
    const installed = await runWith(registry, ['--install', folder]);
    assert.equal(installed.status, 77, installed.output);
    assert.ok(installed.output.split('\n').includes(reason), installed.output);
    for (const browser of ['chromium', 'firefox']) {
      const tested = await runWith(registry, [folder, process.execPath, 'unused.test.mjs', browser]);
      assert.deepEqual(tested, { status: 77, output: `${reason}\n` });
    }
  });

test('a registry that answers with an error is a failure, not a skip', { skip: npmMissing },
  async (t) => {
    const folder = temporaryFolder('velkor-offline-');
    const registry = http.createServer((request, response) => {
      response.writeHead(500);
      response.end();
    });
    await new Promise((resolve) => registry.listen(0, '127.0.0.1', resolve));
    t.after(() => {
      registry.close();
      fs.rmSync(folder, { recursive: true, force: true });
    });
    const installed = await runWith(`http://127.0.0.1:${registry.address().port}/`,
      ['--install', folder]);
    assert.equal(installed.status, 1, installed.output);
    const tested = await runWith('http://127.0.0.1:9/', [folder, process.execPath, 'unused.test.mjs',
      'chromium']);
    assert.equal(tested.status, 1, tested.output);
    assert.match(tested.output, /playwright-core is missing from /);
  });
