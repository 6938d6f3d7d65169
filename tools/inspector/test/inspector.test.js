// The inspector page in Debian's Chromium, with one renderer: what a person checks by looking, with
// the numbers the tool prints beside it.
//   node inspector.test.js PAGES_DIR REPLAY LIBRARY SCREENSHOT_DIR webgl|canvas
// PAGES_DIR is made by make_pages.sh.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');
const { pixelOfPng } = require('./png.js');

const [pagesDir, replay, library, screenshots, renderer] = process.argv.slice(2);
if (!renderer || !['webgl', 'canvas'].includes(renderer)) {
  console.error('usage: node inspector.test.js PAGES_DIR REPLAY LIBRARY SCREENSHOT_DIR webgl|canvas');
  process.exit(2);
}
fs.mkdirSync(screenshots, { recursive: true });

const BACKGROUND = [12, 14, 19];
let browser;
let profile;

test.before(async () => {
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'cullkit-inspector-'));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    deviceScaleFactor: 1,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
});

test.after(async () => {
  if (browser) await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
});

function pageUrl(name, fragment) {
  return 'file://' + path.resolve(pagesDir, name + '.html') + '?renderer=' + renderer + (fragment ? '#' + fragment : '');
}

async function open(name, fragment) {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(pageUrl(name, fragment));
  await page.waitForFunction(() => document.documentElement.dataset.ready, null, { timeout: 60000 });
  assert.equal(await page.evaluate(() => document.documentElement.dataset.ready), 'true', 'page started: ' + errors.join('; '));
  // The first picture is filled in script; the renderer draws the map again once it is made.
  await page.waitForFunction(() => window.cullkitInspector.gridReady() && window.cullkitInspector.settled);
  assert.equal(await page.evaluate(() => window.cullkitInspector.renderer), renderer);
  page.errors = errors;
  return page;
}

function report(name) { return JSON.parse(fs.readFileSync(path.join(pagesDir, name + '.json'), 'utf8')); }

function explainText(capture, key) {
  return execFileSync(replay, [path.join(pagesDir, 'captures', capture + '.cap'), '--lib', library, '--explain', String(key)],
                      { encoding: 'utf8' }).replace(/\r\n/g, '\n');
}

// The map's own pixel: the volumes drawn over it are turned off first.
async function pixel(page, x, y) {
  if (await page.isChecked('#show-outlines')) {
    await page.uncheck('#show-outlines');
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  }
  const png = await page.screenshot({ clip: { x: Math.round(x), y: Math.round(y), width: 1, height: 1 } });
  return pixelOfPng(png);
}

function rgbOf(hex) { return [1, 3, 5].map((k) => parseInt(hex.slice(k, k + 2), 16)); }

async function shot(page, name) { await page.screenshot({ path: path.join(screenshots, renderer + '-' + name + '.png') }); }

// An instance of the reason alone where it lies, the view centred on it at 24 pixels across; its
// screen rectangle. Null when the view holds no such instance.
async function lookAtLone(page, reason, which = 0) {
  const keys = await page.evaluate(([r]) => window.cullkitInspector.isolated(r, 50), [reason]);
  if (keys.length === 0) return null;
  const key = keys[Math.min(which, keys.length - 1)];
  await page.evaluate(([k]) => window.cullkitInspector.lookAt(k, 24), [key]);
  return Object.assign({ key: key }, await page.evaluate(([k]) => window.cullkitInspector.screenOf(k), [key]));
}

test('the legend counts each reason as --explain all --json does', async () => {
  for (const [name, capture] of [['camera', 'camera_frame01'], ['light', 'light_frame01']]) {
    const expected = {};
    for (const e of report(capture).instances) expected[e.reason] = (expected[e.reason] || 0) + 1;
    const page = await open(name);
    const shown = await page.$$eval('#legend-list li', (lis) => Object.fromEntries(lis.map((li) => [li.dataset.reason, Number(li.dataset.count)])));
    const visible = await page.$$eval('#legend-list li .count', (spans) => spans.map((s) => Number(s.textContent.replace(/,/g, ''))));
    assert.deepEqual(shown, expected, name);
    assert.deepEqual(visible, Object.values(shown), name + ': the counts people read');
    await shot(page, name);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('hover names an instance and a click opens its explanation, as --explain KEY prints it', async () => {
  const page = await open('camera');
  const expected = report('camera_frame01');
  const reasonsByKey = new Map(expected.instances.map((e) => [e.instanceKey, e.reason]));
  // A drawn instance and a hidden one, each alone where it is clicked.
  for (const reason of ['shown', 'split-planes']) {
    const at = await lookAtLone(page, reason);
    assert.ok(at, 'an instance ' + reason + ' alone on the map');
    const key = at.key;
    await page.mouse.move(at.x, at.y);
    await page.waitForSelector('#tip:not([hidden])');
    const tip = await page.textContent('#tip');
    assert.match(tip, new RegExp('^key ' + key + ': '), 'hover names the key');
    assert.ok(tip.includes(await page.evaluate(([r]) => document.querySelector('[data-reason="' + r + '"] span:nth-child(2)').textContent,
                                               [reasonsByKey.get(key)])), 'hover names the reason: ' + tip);
    await page.mouse.click(at.x, at.y);
    await page.waitForFunction(([k]) => document.getElementById('panel').dataset.key === String(k) && !document.getElementById('panel').hidden, [key]);
    const text = await page.textContent('#panel-text');
    assert.equal(text, explainText('camera_frame01', key), 'panel of key ' + key);
  }
  await shot(page, 'panel');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the search selects a key, and the link reopens the same state', async () => {
  const page = await open('light');
  const key = report('light_frame01').instances[Math.floor(report('light_frame01').instances.length / 3)].instanceKey;
  const missing = Math.max(...report('light_frame01').instances.map((e) => e.instanceKey)) + 1;
  await page.fill('#search', String(missing));
  await page.press('#search', 'Enter');
  assert.equal(await page.textContent('#search-message'), 'no instance key ' + missing + ' in this capture');
  assert.equal(await page.isHidden('#panel'), true, 'nothing selected');
  await page.fill('#search', String(key));
  await page.press('#search', 'Enter');
  await page.waitForFunction(([k]) => document.getElementById('panel').dataset.key === String(k) && !document.getElementById('panel').hidden, [key]);
  const hash = new URLSearchParams((await page.evaluate(() => location.hash)).slice(1));
  assert.equal(hash.get('sel'), String(key));
  // The panel opening narrows the map; the page takes its new size at the next resize callback, so
  // the key is judged once the map has taken it (a key never centred times out and fails).
  const centred = await page.waitForFunction(([k]) => {
    const r = document.getElementById('overlay').getBoundingClientRect();
    const c = window.cullkitInspector.screenOf(k);
    return Math.abs(c.x - (r.left + r.width / 2)) < 1.5 && Math.abs(c.y - (r.top + r.height / 2)) < 1.5;
  }, [key], { timeout: 5000 }).then(() => true, () => false);
  assert.ok(centred, 'the key is centred');
  const box = await page.evaluate(() => { const r = document.getElementById('overlay').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; });
  // Zoom and hide a reason too: the link keeps all of it.
  await page.mouse.move(box[0] + 40, box[1] + 20);
  await page.mouse.wheel(0, -300);
  await page.click('#legend-list li:last-child');
  await page.waitForFunction(() => window.cullkitInspector.settled && location.hash.includes('hide='));
  const url = await page.evaluate(() => location.hash.slice(1));
  const state = new URLSearchParams(url);
  assert.ok(state.get('hide'), 'the hidden reason is in the link');
  const text = await page.textContent('#panel-text');
  const again = await open('light', url);
  assert.equal(await again.getAttribute('#panel', 'data-key'), String(key));
  assert.equal(await again.isHidden('#panel'), false);
  assert.equal(await again.textContent('#panel-text'), text);
  assert.equal(await again.evaluate(() => location.hash.slice(1)), url, 'the same view, selection and legend');
  const hidden = await again.$$eval('#legend-list li.off', (lis) => lis.map((li) => li.dataset.reason));
  assert.deepEqual(hidden, state.get('hide').split(','));
  await shot(again, 'reopened');
  assert.deepEqual(page.errors.concat(again.errors), []);
  await page.close();
  await again.close();
});

test('hiding a reason clears its instances and leaves the others', async () => {
  const page = await open('camera');
  await page.mouse.move(2, 2);
  const meta = await page.evaluate(() => JSON.parse(document.getElementById('cullkit-meta').textContent));
  const color = Object.fromEntries(meta.reasons.map((r) => [r.name, rgbOf(r.color)]));
  const present = await page.$$eval('#legend-list li', (lis) => lis.map((li) => li.dataset.reason));
  // The reason to hide and another, each with an instance alone on the map.
  let hide = null, keep = null;
  for (const r of present) {
    const keys = await page.evaluate(([x]) => window.cullkitInspector.isolated(x, 1), [r]);
    if (keys.length === 0) continue;
    if (hide === null && r !== 'shown') hide = [r, keys[0]];
    else if (keep === null) keep = [r, keys[0]];
  }
  assert.ok(hide && keep, 'two reasons with an instance alone: ' + JSON.stringify([hide, keep]));
  // The pixel at the middle of an instance, the view centred on it.
  const middle = async (key) => {
    await page.evaluate(([k]) => window.cullkitInspector.lookAt(k, 24), [key]);
    const at = await page.evaluate(([k]) => window.cullkitInspector.screenOf(k), [key]);
    return pixel(page, at.x, at.y);
  };
  assert.deepEqual(await middle(keep[1]), color[keep[0]], keep[0] + ' drawn in its colour');
  assert.deepEqual(await middle(hide[1]), color[hide[0]], hide[0] + ' drawn in its colour');
  await page.click('#legend-list li[data-reason="' + hide[0] + '"]');
  await page.mouse.move(2, 2);
  assert.deepEqual(await middle(hide[1]), BACKGROUND, hide[0] + ' hidden');
  assert.deepEqual(await middle(keep[1]), color[keep[0]], keep[0] + ' unchanged');
  await page.evaluate(([k]) => window.cullkitInspector.lookAt(k, 24), [hide[1]]);
  await shot(page, 'hidden-' + hide[0]);
  await page.click('#legend-list li[data-reason="' + hide[0] + '"]');
  assert.deepEqual(await middle(hide[1]), color[hide[0]], hide[0] + ' shown again');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('filters keep only the instances asked for', async () => {
  const page = await open('camera');
  await page.mouse.move(2, 2);
  const instances = report('camera_frame01').instances;
  const hiddenCount = instances.filter((e) => !e.visible).length;
  // A drawn instance alone where it lies leaves the map when only hidden ones are kept.
  const lone = (await page.evaluate(() => window.cullkitInspector.isolated('shown', 1)))[0];
  const middle = async () => {
    await page.evaluate(([k]) => window.cullkitInspector.lookAt(k, 24), [lone]);
    const at = await page.evaluate(([k]) => window.cullkitInspector.screenOf(k), [lone]);
    return pixel(page, at.x, at.y);
  };
  assert.deepEqual(await middle(), rgbOf('#35c98a'), 'a drawn instance before filtering');
  await page.selectOption('#filter-visible', 'hidden');
  assert.match(await page.textContent('#shown-count'), new RegExp('^' + hiddenCount.toLocaleString('en') + ' of '));
  assert.deepEqual(await middle(), BACKGROUND, 'the drawn instance is off the map with hidden ones only');
  const visible = instances.filter((e) => e.visible);
  const level0 = visible.filter((e) => (e.bytes[1] & 0x3f) === 0).length;
  await page.selectOption('#filter-visible', 'visible');
  await page.selectOption('#filter-mesh', '0');
  assert.match(await page.textContent('#shown-count'), new RegExp('^' + level0.toLocaleString('en') + ' of '));
  assert.equal(new URLSearchParams((await page.evaluate(() => location.hash)).slice(1)).get('mesh'), '0');
  await shot(page, 'filtered');
  await page.close();
});

test('two frames: the page lists exactly the keys whose bytes differ', async () => {
  const a = report('camera_frame01').instances, b = report('camera_frame02').instances;
  const bytesB = new Map(b.map((e) => [e.instanceKey, e.bytes.join(',')]));
  const keysA = new Set(a.map((e) => e.instanceKey));
  const differing = a.filter((e) => bytesB.has(e.instanceKey) && bytesB.get(e.instanceKey) !== e.bytes.join(','))
    .map((e) => e.instanceKey).sort((x, y) => x - y);
  const onlyB = b.filter((e) => !keysA.has(e.instanceKey)).map((e) => e.instanceKey).sort((x, y) => x - y);
  assert.ok(differing.length > 0, 'consecutive frames differ somewhere');
  const page = await open('frames');
  const listed = await page.$$eval('#diff-list li[data-key]', (lis) => lis.map((li) => Number(li.dataset.key)));
  assert.deepEqual(listed, differing.slice(0, 5000));
  assert.deepEqual(await page.$$eval('#only-b-list li[data-key]', (lis) => lis.map((li) => Number(li.dataset.key))), onlyB);
  // Both explanations side by side for a differing key.
  await page.click('#diff-list li[data-key="' + differing[0] + '"]');
  await page.waitForFunction(([k]) => document.getElementById('panel').dataset.key === String(k), [differing[0]]);
  assert.equal(await page.textContent('#panel-text'), explainText('camera_frame01', differing[0]));
  assert.equal(await page.textContent('#panel-text-b'), explainText('camera_frame02', differing[0]));
  await shot(page, 'frames');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a traced run that raised still opens, and says so at the top', async () => {
  const page = await open('failing');
  const banner = await page.textContent('#banners .failed');
  assert.match(banner, /the traced run raised System\.IndexOutOfRangeException/);
  await shot(page, 'failing');
  await page.close();
});

test('dragging and zooming move the picture', async () => {
  const page = await open('camera');
  const before = await lookAtLone(page, 'shown');
  const key = before.key;
  await page.evaluate(() => window.cullkitInspector.zoomAt(640, 400, 1 / 3));
  await page.waitForFunction(() => window.cullkitInspector.settled);
  const start = await page.evaluate(([k]) => window.cullkitInspector.screenOf(k), [key]);
  await page.mouse.move(600, 400);
  await page.mouse.down();
  await page.mouse.move(650, 430, { steps: 5 });
  await page.mouse.up();
  const after = await page.evaluate(([k]) => window.cullkitInspector.screenOf(k), [key]);
  assert.ok(Math.abs(after.x - start.x - 50) < 0.5 && Math.abs(after.y - start.y - 30) < 0.5, 'moved with the pointer');
  await page.mouse.wheel(0, -400);
  await page.waitForFunction(([k, w]) => window.cullkitInspector.settled && window.cullkitInspector.screenOf(k).width > w * 1.5,
                             [key, after.width]);
  const zoomed = await page.evaluate(([k]) => window.cullkitInspector.screenOf(k), [key]);
  assert.ok(zoomed.width > after.width * 1.5, 'zoomed in');
  assert.deepEqual(await pixel(page, zoomed.x, zoomed.y), rgbOf('#35c98a'), 'drawn again at the new scale');
  await page.click('#fit');
  await shot(page, 'fit');
  await page.close();
});

// The map's first picture is filled in script before the renderer is made; it must be the picture
// WebGL draws once made (Canvas 2D smooths the edges of footprints, so it differs there by design).
test('the first picture is the renderer\'s picture', { skip: renderer !== 'webgl' && 'Canvas 2D smooths edges' }, async () => {
  for (const [name, views] of [['camera', [null, 4, 40]], ['light', [null, 8]]]) {
    const page = await open(name);
    for (const zoom of views) {
      if (zoom !== null) {
        await page.evaluate(([f]) => { window.cullkitInspector.zoomAt(500, 300, f); window.cullkitInspector.settleNow(); }, [zoom]);
      }
      const d = await page.evaluate(() => window.cullkitInspector.firstPictureDifference());
      // Where an edge passes through a pixel's centre the shader's rounding decides: such edges may
      // move by a pixel, nothing else may differ.
      const where = name + ' at zoom ' + zoom + ': ' + JSON.stringify(d);
      assert.equal(d.farther, 0, where);
      assert.ok(d.differing <= d.pixels / 100, where);
    }
    await page.close();
  }
});

// Two fingers through Chromium's own touch input (DevTools' Input.dispatchTouchEvent: the page
// sees touch pointers, as from a touch screen).
test('a pinch zooms about the point between the fingers', async () => {
  const page = await open('camera');
  const at = await lookAtLone(page, 'shown');
  const cdp = await page.context().newCDPSession(page);
  const touch = (type, points) => cdp.send('Input.dispatchTouchEvent',
    { type: type, touchPoints: points.map(([x, y], id) => ({ x: x, y: y, id: id })) });
  // Fingers 60 pixels apart about the instance, spread to 180 (a factor of 3), then apart by 180
  // drawn together to 90 (a half): the instance stays under the fingers' midpoint.
  for (const [from, to] of [[30, 90], [90, 45]]) {
    const start = await page.evaluate(([k]) => window.cullkitInspector.screenOf(k), [at.key]);
    await touch('touchStart', [[start.x - from, start.y], [start.x + from, start.y]]);
    for (let k = 1; k <= 6; k++) {
      const d = from + (to - from) * k / 6;
      await touch('touchMove', [[start.x - d, start.y], [start.x + d, start.y]]);
    }
    await touch('touchEnd', []);
    await page.waitForFunction(() => window.cullkitInspector.settled);
    const end = await page.evaluate(([k]) => window.cullkitInspector.screenOf(k), [at.key]);
    const where = JSON.stringify({ start: start, end: end });
    assert.ok(Math.abs(end.width / start.width - to / from) < 1e-3, 'zoomed by the fingers\' spread: ' + where);
    assert.ok(Math.abs(end.x - start.x) < 0.5 && Math.abs(end.y - start.y) < 0.5, 'about their midpoint: ' + where);
  }
  assert.deepEqual(await pixel(page, at.x, at.y), rgbOf('#35c98a'), 'drawn again at the new scale');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('boxes that are not finite are listed, not drawn', async () => {
  const instances = report('special_boxes').instances;
  const expected = instances.filter((e) => e.jobIndex <= 1).map((e) => e.instanceKey);
  const page = await open('special_boxes');
  const listed = await page.$$eval('#unplaced-list li[data-key]', (lis) => lis.map((li) => Number(li.dataset.key)));
  assert.deepEqual(listed, expected);
  for (const key of expected) assert.equal(await page.evaluate(([k]) => window.cullkitInspector.screenOf(k), [key]), null);
  const total = await page.$$eval('#legend-list li', (lis) => lis.reduce((s, li) => s + Number(li.dataset.count), 0));
  assert.equal(total, instances.length, 'the legend still counts them');
  await page.click('#unplaced-list li[data-key="' + expected[0] + '"]');
  await page.waitForFunction(([k]) => document.getElementById('panel').dataset.key === String(k), [expected[0]]);
  assert.equal(await page.textContent('#panel-text'), explainText('special_boxes', expected[0]));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the light view shows its split spheres and split volumes', async () => {
  const page = await open('light');
  const meta = await page.evaluate(() => JSON.parse(document.getElementById('cullkit-meta').textContent));
  const { splits, spheres } = meta.capture.outlines;
  assert.ok(spheres.length > 0 && splits.some((h) => h.length >= 3), 'the light view has spheres and split volumes');
  // The top of each sphere's circle inside the map: drawn over the map, gone when volumes are off.
  const box = await page.evaluate(() => { const r = document.getElementById('overlay').getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; });
  const points = [];
  for (const [x, z, r] of spheres) {
    const at = await page.evaluate(([a, b]) => window.cullkitInspector.pageOf(a, b), [x, z + r]);
    if (at.x > box[0] + 2 && at.x < box[2] - 2 && at.y > box[1] + 2 && at.y < box[3] - 2) points.push(at);
  }
  assert.ok(points.length > 0, 'a sphere top on screen');
  const shotOf = async (at) => pixelOfPng(await page.screenshot({ clip: { x: Math.floor(at.x), y: Math.floor(at.y), width: 1, height: 1 } }));
  const on = [];
  for (const at of points) on.push(await shotOf(at));
  await shot(page, 'light-volumes');
  await page.uncheck('#show-outlines');
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  let changed = 0;
  for (let k = 0; k < points.length; k++) if (JSON.stringify(on[k]) !== JSON.stringify(await shotOf(points[k]))) changed++;
  assert.equal(changed, points.length, 'every sphere top on screen was drawn over the map');
  await page.close();
});
