// The inspector's figures, in Debian's headless Chromium at 1280x800, device pixel ratio 1:
// page ready (the first map drawn, median of 5 loads) and the renderer's first detailed picture
// (same loads), where the time to ready went (median of each step), pan and zoom frames (median of 60, each until its pixels are
// read back), the page's size per instance; with WebGL and with the Canvas 2D fallback.
//   node bench.js NAME=PAGE.html ...
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const median = (xs) => { const s = xs.slice().sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

async function main() {
  const pages = process.argv.slice(2).map((a) => a.split('='));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'cullkit-inspector-bench-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  console.log('page                 renderer  instances  ready ms (median of 5)  detailed ms  pan ms  zoom ms (median of 60)  map B/inst  page B/inst');
  const steps = [];
  try {
    for (const [name, file] of pages) {
      const html = fs.readFileSync(file, 'utf8');
      // Both parts of the map, as packed in the page.
      const mapText = ['cullkit-map', 'cullkit-map-rest']
        .map((id) => new RegExp('<script type="text/plain" id="' + id + '">([^<]*)</script>').exec(html)[1]);
      const meta = JSON.parse(/<script type="application\/json" id="cullkit-meta">([\s\S]*?)<\/script>/.exec(html)[1]);
      const n = meta.capture.instanceCount;
      const mapBytes = mapText.reduce((sum, t) => sum + Math.floor(t.length * 3 / 4) - (t.endsWith('==') ? 2 : t.endsWith('=') ? 1 : 0), 0);
      const pageBytes = fs.statSync(file).size;
      for (const renderer of ['webgl', 'canvas']) {
        const url = 'file://' + path.resolve(file) + '?renderer=' + renderer;
        const ready = [], detailed = [], timings = [];
        let page = null;
        for (let k = 0; k < 5; k++) {
          if (page) await page.close();
          page = await browser.newPage();
          await page.goto(url);
          await page.waitForFunction(() => document.documentElement.dataset.ready, null, { timeout: 300000, polling: 20 });
          await page.waitForFunction(() => window.cullkitInspector.gridReady(), null, { timeout: 300000 });
          const t = await page.evaluate(() => Object.assign({ ready: window.cullkitInspector.readyAt }, window.cullkitInspector.timings));
          ready.push(t.ready);
          detailed.push(t.detailed);
          timings.push(t);
        }
        const frames = await page.evaluate(async () => {
          const inspector = window.cullkitInspector;
          const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));
          const pan = [], zoom = [];
          for (let k = 0; k < 60; k++) {
            const t0 = performance.now();
            inspector.panBy(k % 2 ? 7 : -5, 3);
            inspector.frameNow();
            pan.push(performance.now() - t0);
            await nextFrame();
          }
          for (let k = 0; k < 60; k++) {
            const t0 = performance.now();
            inspector.zoomAt(640, 380, k % 2 ? 1.05 : 0.97);
            inspector.frameNow();
            zoom.push(performance.now() - t0);
            await nextFrame();
          }
          return { pan: pan, zoom: zoom };
        });
        await page.close();
        console.log(name.padEnd(20), renderer.padEnd(9), String(n).padStart(9), median(ready).toFixed(0).padStart(24),
                    median(detailed).toFixed(0).padStart(12), median(frames.pan).toFixed(1).padStart(7), median(frames.zoom).toFixed(1).padStart(8),
                    (mapBytes / n).toFixed(1).padStart(25) + ' (24 unpacked)', (pageBytes / n).toFixed(1).padStart(12));
        // Each step as the time since the step before it, from the marks the page keeps.
        const names = ['start', 'unpacked', 'ordered', 'furnished', 'drawn', 'rest', 'grid', 'renderer', 'detailed'];
        steps.push(name + ' ' + renderer + ': ' + names.map((k, j) =>
          k + ' ' + median(timings.map((t) => t[k] - (j ? t[names[j - 1]] : 0))).toFixed(0)).join(', ') + ' ms');
      }
    }
    console.log('\nmedian ms of each step to ready (start: the script runs; drawn: the first map), then to the detailed picture ' +
                '(rest: the keys and output bytes in; grid: the finder for hover and click)');
    for (const line of steps) console.log('  ' + line);
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
