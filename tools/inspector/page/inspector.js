// The cullkit inspector: a captured view from above, every instance coloured by the test that hid
// it. The whole view is drawn in detail into a cached picture (WebGL, or Canvas 2D where WebGL is
// missing); while the user drags or zooms only that picture moves, and it is drawn again in
// detail once they stop, so a frame costs one 2D copy whatever the instance count. The first
// picture is filled pixel by pixel in script, which takes tens of milliseconds where a software
// renderer takes a second: the map shows at once, and the renderer is made and draws after it.
(function () {
  'use strict';

  const meta = JSON.parse(document.getElementById('cullkit-meta').textContent);
  const capture = meta.capture;
  const against = meta.against || null;
  const reasons = meta.reasons;
  const SHOWN = 0;               // the reason of drawn instances
  const OVERSCAN = 1.5;          // the cached picture covers this much of the view each way
  const SETTLE_MS = 180;         // quiet time after a drag or zoom before the detailed redraw
  const MIN_PIXELS = 1;          // footprints smaller than this on screen are drawn this size
  const BACKGROUND = [12, 14, 19];

  // ---- Data --------------------------------------------------------------------------------------

  function bytesOfBase64(text) {
    if (Uint8Array.fromBase64) return Uint8Array.fromBase64(text);
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  // The packed bytes go into the decompressor whole and its chunks are gathered here: a Blob's
  // stream read through a Response took twice as long for the map.
  async function gunzip(text) {
    const unpack = new DecompressionStream('gzip');
    const writer = unpack.writable.getWriter();
    // A damaged block fails the reads below; these promises fail with it.
    writer.write(bytesOfBase64(text)).catch(function () {});
    writer.close().catch(function () {});
    const reader = unpack.readable.getReader();
    const chunks = [];
    let size = 0;
    for (;;) {
      const r = await reader.read();
      if (r.done) break;
      chunks.push(r.value);
      size += r.value.length;
    }
    const out = new Uint8Array(size);
    let at = 0;
    for (const c of chunks) { out.set(c, at); at += c.length; }
    return out.buffer;
  }

  // 32-bit values stored as byte planes (every value's lowest byte, then every second byte, ...).
  function wordsOfPlanes(bytes, at, count) {
    const words = new Uint32Array(count);
    const b0 = bytes.subarray(at, at + count), b1 = bytes.subarray(at + count, at + 2 * count);
    const b2 = bytes.subarray(at + 2 * count, at + 3 * count), b3 = bytes.subarray(at + 3 * count, at + 4 * count);
    for (let k = 0; k < count; k++) words[k] = b0[k] | b1[k] << 8 | b2[k] << 16 | b3[k] << 24;
    return words;
  }

  // The map in two parts (see the tool's MapData): the footprints and the reasons with the LOD
  // level, which the first picture needs; then the keys and the three output bytes, which follow
  // the script in the page. `rest` is settled once the second part is in.
  async function unpackMap(id, n) {
    const first = new Uint8Array(await gunzip(packed(id)));
    const m = {
      n: n,
      boxes: new Float32Array(wordsOfPlanes(first, 0, 4 * n).buffer),
      codes: first.subarray(16 * n, 17 * n),
      keys: null,
      outputs: null,
      byKey: null,
      rest: null,
    };
    m.rest = restRead.then(function () { return gunzip(packed(id + '-rest')); }).then(function (buffer) {
      const second = new Uint8Array(buffer);
      m.keys = new Int32Array(wordsOfPlanes(second, 0, n).buffer);
      m.outputs = second.subarray(4 * n, 7 * n);
    });
    return m;
  }

  // The job index of a key (the first one, as the explanations take it); undefined for none. The
  // index is made on the first search, after the first picture.
  function indexOfKey(m, key) {
    if (!m.byKey) {
      m.byKey = new Map();
      for (let i = m.n - 1; i >= 0; i--) m.byKey.set(m.keys[i], i);
    }
    return m.byKey.get(key);
  }

  const packed = function (id) { return document.getElementById(id).textContent; };
  // The rest of the map follows this script; a script behind it says when it has been read.
  let restReadNow = null;
  const restRead = new Promise(function (resolve) { restReadNow = resolve; });
  // The texts follow this script in the page: they are there once the whole page is read.
  const pageRead = new Promise(function (resolve) {
    if (document.readyState !== 'loading') resolve();
    else document.addEventListener('DOMContentLoaded', function () { resolve(); });
  });

  // Explanation texts, unpacked a block at a time as they are asked for.
  function textStore(prefix) {
    const unpacked = new Map();
    return async function (index) {
      const b = Math.floor(index / meta.textsPerBlock);
      if (!unpacked.has(b)) {
        unpacked.set(b, pageRead.then(function () { return gunzip(packed(prefix + '-' + b)); }).then(function (buffer) {
          return new TextDecoder().decode(buffer).split('\u0000');
        }));
      }
      return (await unpacked.get(b))[index % meta.textsPerBlock];
    };
  }

  const reasonOf = function (m, i) { return m.codes[i] & 15; };
  const lodLevelOf = function (m, i) { return (m.codes[i] >> 4) - 1; };
  const splitBit0 = (capture.view.appendCrossFadeBit ? 1 : 0) + (capture.view.appendInstanceBit ? 1 : 0);
  function isCrossFading(m, i) {
    if (reasonOf(m, i) !== SHOWN) return false;
    return capture.view.appendCrossFadeBit ? (m.outputs[3 * i] & 1) !== 0 : m.outputs[3 * i + 2] !== 255;
  }

  // ---- State -------------------------------------------------------------------------------------

  const el = function (id) { return document.getElementById(id); };
  const mapCanvas = el('map');
  const overlay = el('overlay');
  const octx = overlay.getContext('2d');
  const st = {
    map: null, textsA: null, textsB: null, againstMap: null,
    cx: 0, cy: 0, scale: 1, width: 1, height: 1,
    selected: -1, hover: -1,
    hiddenReasons: new Set(),
    filters: { visible: '', split: '', lod: '', mesh: '', fade: '' },
    pass: null, passVersion: 0, order: null, rank: null, differing: null,
    bounds: null, grid: null, renderer: null, ready: false,
  };

  function passes(i) {
    const m = st.map;
    const r = reasonOf(m, i);
    if (st.hiddenReasons.has(r)) return false;
    const f = st.filters;
    if (f.visible === 'visible' && r !== SHOWN) return false;
    if (f.visible === 'hidden' && r === SHOWN) return false;
    if (f.split !== '' && (r !== SHOWN || ((m.outputs[3 * i] >> (splitBit0 + Number(f.split))) & 1) === 0)) return false;
    if (f.lod !== '' && lodLevelOf(m, i) !== Number(f.lod)) return false;
    if (f.mesh !== '' && (r !== SHOWN || (m.outputs[3 * i + 1] & 0x3f) !== Number(f.mesh))) return false;
    if (f.fade !== '' && isCrossFading(m, i) !== (f.fade === 'yes')) return false;
    return true;
  }

  function computePass() {
    const n = st.map.n;
    st.pass = st.pass || new Uint8Array(n);
    let count = 0;
    const f = st.filters;
    if (st.hiddenReasons.size === 0 && !f.visible && !f.split && !f.lod && !f.mesh && !f.fade) {
      st.pass.fill(1);
      count = n;
    } else {
      for (let i = 0; i < n; i++) {
        st.pass[i] = passes(i) ? 1 : 0;
        count += st.pass[i];
      }
    }
    st.passVersion++;
    el('shown-count').textContent = count.toLocaleString('en') + ' of ' + n.toLocaleString('en') + ' instances on the map';
  }

  function finite(m, i) { return Number.isFinite(m.boxes[4 * i]); }

  // ---- View ----------------------------------------------------------------------------------------

  function toScreen(x, y) { return [(x - st.cx) * st.scale + st.width / 2, st.height / 2 - (y - st.cy) * st.scale]; }
  function toWorld(sx, sy) { return [(sx - st.width / 2) / st.scale + st.cx, (st.height / 2 - sy) / st.scale + st.cy]; }

  function fit() {
    const b = st.bounds;
    st.cx = (b[0] + b[2]) / 2;
    st.cy = (b[1] + b[3]) / 2;
    st.scale = 0.95 * Math.min(st.width / Math.max(b[2] - b[0], 1e-6), st.height / Math.max(b[3] - b[1], 1e-6));
  }

  function resize() {
    const box = el('mapbox');
    st.width = Math.max(1, box.clientWidth);
    st.height = Math.max(1, box.clientHeight);
    for (const c of [mapCanvas, overlay]) { c.width = st.width; c.height = st.height; }
  }

  // ---- Renderers ---------------------------------------------------------------------------------
  // Both keep a picture of the view at the time of the last detailed draw (`cache`, its centre and
  // scale) and show it moved and scaled to the current view.

  // The margin is whole pixels on each side, so that at rest the picture's pixels fall on the
  // map's pixels (a half-pixel offset would shift every edge when the picture is shown).
  function cacheGeometry() {
    const margin = function (size) { return 2 * Math.ceil(size * (OVERSCAN - 1) / 2); };
    return { cx: st.cx, cy: st.cy, scale: st.scale,
             width: st.width + margin(st.width), height: st.height + margin(st.height) };
  }

  // Where the cached picture lands on screen now: left, top, width, height in pixels.
  function cachePlacement(c) {
    const k = st.scale / c.scale;
    const centre = toScreen(c.cx, c.cy);
    return [centre[0] - c.width / 2 * k, centre[1] - c.height / 2 * k, c.width * k, c.height * k];
  }

  function colorOf(r) {
    const h = reasons[r].color;
    return [parseInt(h.slice(1, 3), 16), parseInt(h.slice(3, 5), 16), parseInt(h.slice(5, 7), 16)];
  }

  // Shows the cached picture (a 2D canvas) moved and scaled to the current view on the map.
  function presenter() {
    const ctx = mapCanvas.getContext('2d', { alpha: false });
    if (!ctx) return null;
    const cache = document.createElement('canvas');
    return {
      ctx: ctx,
      cache: cache,
      geometry: null,
      present: function () {
        ctx.fillStyle = 'rgb(' + BACKGROUND.join(',') + ')';
        ctx.fillRect(0, 0, st.width, st.height);
        if (!this.geometry) return;
        const p = cachePlacement(this.geometry);
        ctx.imageSmoothingEnabled = st.scale / this.geometry.scale < 1;
        ctx.drawImage(cache, p[0], p[1], p[2], p[3]);
      },
      readPixel: function (x, y) { return Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3)); },
    };
  }

  // Where a footprint lies in a picture of geometry g, in pixels: left, right, top, bottom into
  // `out`, at least MIN_PIXELS each way (grown about its middle).
  function footprintIn(g, i, out) {
    const boxes = st.map.boxes;
    let left = (boxes[4 * i] - g.cx) * g.scale + g.width / 2, right = (boxes[4 * i + 2] - g.cx) * g.scale + g.width / 2;
    let top = g.height / 2 - (boxes[4 * i + 3] - g.cy) * g.scale, bottom = g.height / 2 - (boxes[4 * i + 1] - g.cy) * g.scale;
    if (right - left < MIN_PIXELS) { const mid = (left + right) / 2; left = mid - MIN_PIXELS / 2; right = mid + MIN_PIXELS / 2; }
    if (bottom - top < MIN_PIXELS) { const mid = (top + bottom) / 2; top = mid - MIN_PIXELS / 2; bottom = mid + MIN_PIXELS / 2; }
    out[0] = left; out[1] = right; out[2] = top; out[3] = bottom;
  }

  // Each footprint's pixels filled in script: a pixel is covered when its centre lies in the
  // footprint, as the WebGL renderer covers them. It draws only the view itself (no margin): it
  // serves until the renderer is made.
  function rasterRenderer(show) {
    const cctx = show.cache.getContext('2d', { alpha: false });
    const word = function (rgb) { return (0xff000000 | rgb[2] << 16 | rgb[1] << 8 | rgb[0]) >>> 0; };
    const words = reasons.map(function (r, k) { return word(colorOf(k)); });
    return {
      name: 'raster',
      detail: function () {
        const g = { cx: st.cx, cy: st.cy, scale: st.scale, width: st.width, height: st.height };
        const w = g.width, h = g.height;
        const image = new ImageData(w, h);
        const pixels = new Uint32Array(image.data.buffer);
        pixels.fill(word(BACKGROUND));
        const m = st.map, order = st.order, pass = st.pass;
        const f = new Float64Array(4);
        for (let k = 0; k < order.length; k++) {
          const i = order[k];
          if (!pass[i]) continue;
          footprintIn(g, i, f);
          const x0 = Math.max(0, Math.ceil(f[0] - 0.5)), x1 = Math.min(w, Math.ceil(f[1] - 0.5));
          const y0 = Math.max(0, Math.ceil(f[2] - 0.5)), y1 = Math.min(h, Math.ceil(f[3] - 0.5));
          if (x0 >= x1) continue;
          const color = words[m.codes[i] & 15];
          for (let y = y0; y < y1; y++) pixels.fill(color, y * w + x0, y * w + x1);
        }
        show.cache.width = w; show.cache.height = h;
        cctx.putImageData(image, 0, 0);
        show.geometry = g;
      },
      present: function () { show.present(); },
      readPixel: function (x, y) { return show.readPixel(x, y); },
    };
  }

  function canvasRenderer(show) {
    const cache = show.cache;
    const cctx = cache.getContext('2d', { alpha: false });
    return {
      name: 'canvas',
      detail: function () {
        const g = cacheGeometry();
        cache.width = g.width; cache.height = g.height;
        cctx.fillStyle = 'rgb(' + BACKGROUND.join(',') + ')';
        cctx.fillRect(0, 0, g.width, g.height);
        const m = st.map;
        // One path per reason, in drawing order: rare reasons over common ones, drawn ones on top.
        const byReason = reasons.map(function () { return []; });
        for (const i of st.order) if (st.pass[i]) byReason[reasonOf(m, i)].push(i);
        const layers = reasons.map(function (r, k) { return k; })
          .sort(function (a, b) { return reasons[a].layer - reasons[b].layer || a - b; });
        const x0 = g.cx - g.width / 2 / g.scale, y1 = g.cy + g.height / 2 / g.scale;
        for (const r of layers) {
          if (byReason[r].length === 0) continue;
          cctx.beginPath();
          for (const i of byReason[r]) {
            const left = (m.boxes[4 * i] - x0) * g.scale, top = (y1 - m.boxes[4 * i + 3]) * g.scale;
            const w = Math.max(MIN_PIXELS, (m.boxes[4 * i + 2] - m.boxes[4 * i]) * g.scale);
            const h = Math.max(MIN_PIXELS, (m.boxes[4 * i + 3] - m.boxes[4 * i + 1]) * g.scale);
            if (left > g.width || top > g.height || left + w < 0 || top + h < 0) continue;
            cctx.rect(left, top, w, h);
          }
          cctx.fillStyle = reasons[r].color;
          cctx.fill();
        }
        show.geometry = g;
      },
      present: function () { show.present(); },
      readPixel: function (x, y) { return show.readPixel(x, y); },
    };
  }

  // The detailed picture is drawn by WebGL on a canvas of its own and copied once into the cached
  // picture: a frame while the view moves is then one 2D copy, which software WebGL (a textured
  // quad over the whole view) does several times slower.
  function webglRenderer(show) {
    const opts = { alpha: false, antialias: false, preserveDrawingBuffer: true };
    const glCanvas = document.createElement('canvas');
    const gl = glCanvas.getContext('webgl2', opts) || glCanvas.getContext('webgl', opts);
    if (!gl) return null;
    function program(vs, fs) {
      const p = gl.createProgram();
      for (const [type, src] of [[gl.VERTEX_SHADER, vs], [gl.FRAGMENT_SHADER, fs]]) {
        const s = gl.createShader(type);
        gl.shaderSource(s, src);
        gl.compileShader(s);
        if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s));
        gl.attachShader(p, s);
      }
      gl.linkProgram(p);
      if (!gl.getProgramParameter(p, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(p));
      return p;
    }
    // Footprints: six vertices per instance, each with the whole box and its corner, so that the
    // shader keeps every footprint at least MIN_PIXELS wide; a colour index per reason.
    const boxes = program(
      'attribute vec4 box; attribute float corner; attribute float reason; attribute float pass;\n' +
      'uniform vec2 centre; uniform vec2 halfSize; uniform float scale; uniform float hidden[16];\n' +
      'uniform vec3 colors[16]; varying vec3 color;\n' +
      'void main() {\n' +
      '  int r = int(reason + 0.5); float off = 0.0; vec3 c = vec3(0.0);\n' +
      '  for (int k = 0; k < 16; k++) if (k == r) { off = hidden[k]; c = colors[k]; }\n' +
      '  if (pass < 0.5 || off > 0.5) { gl_Position = vec4(2.0, 2.0, 2.0, 1.0); return; }\n' +
      '  vec2 lo = (box.xy - centre) * scale; vec2 hi = (box.zw - centre) * scale;\n' +
      '  vec2 mid = 0.5 * (lo + hi); float least = ' + MIN_PIXELS.toFixed(2) + ';\n' +
      // A footprint wide enough keeps its own edges, so that footprints that touch share an edge
      // exactly (computed from the middle, they would leave a crack or overlap by a pixel).
      '  if (hi.x - lo.x < least) { lo.x = mid.x - 0.5 * least; hi.x = mid.x + 0.5 * least; }\n' +
      '  if (hi.y - lo.y < least) { lo.y = mid.y - 0.5 * least; hi.y = mid.y + 0.5 * least; }\n' +
      '  vec2 at = vec2(mod(corner, 2.0) > 0.5 ? hi.x : lo.x, corner > 1.5 ? hi.y : lo.y);\n' +
      '  gl_Position = vec4(at / halfSize, 0.0, 1.0); color = c;\n' +
      '}\n',
      'precision mediump float; varying vec3 color; void main() { gl_FragColor = vec4(color, 1.0); }\n');
    const m = st.map;
    const order = st.order;
    const count = order.length;
    const boxData = new Float32Array(count * 6 * 4);
    const cornerData = new Uint8Array(count * 6);
    const reasonData = new Uint8Array(count * 6);
    const passData = new Uint8Array(count * 6);
    const corners = [0, 1, 2, 2, 1, 3];
    for (let k = 0; k < count; k++) {
      const i = order[k];
      const x0 = m.boxes[4 * i], y0 = m.boxes[4 * i + 1], x1 = m.boxes[4 * i + 2], y1 = m.boxes[4 * i + 3];
      const r = reasonOf(m, i);
      for (let v = 0, at = k * 6; v < 6; v++, at++) {
        boxData[4 * at] = x0; boxData[4 * at + 1] = y0; boxData[4 * at + 2] = x1; boxData[4 * at + 3] = y1;
        cornerData[at] = corners[v];
        reasonData[at] = r;
      }
    }
    function buffer(data) {
      const b = gl.createBuffer();
      gl.bindBuffer(gl.ARRAY_BUFFER, b);
      gl.bufferData(gl.ARRAY_BUFFER, data, gl.STATIC_DRAW);
      return b;
    }
    const boxBuffer = buffer(boxData), cornerBuffer = buffer(cornerData), reasonBuffer = buffer(reasonData);
    const passBuffer = buffer(passData);
    const colors = new Float32Array(48);
    reasons.forEach(function (r, k) { colorOf(k).forEach(function (c, j) { colors[3 * k + j] = c / 255; }); });

    let passVersion = null;
    const cctx = show.cache.getContext('2d', { alpha: false });

    function attribute(p, name, b, size, type, normalised) {
      const loc = gl.getAttribLocation(p, name);
      gl.bindBuffer(gl.ARRAY_BUFFER, b);
      gl.enableVertexAttribArray(loc);
      gl.vertexAttribPointer(loc, size, type, normalised, 0, 0);
      return loc;
    }
    function bg() { gl.clearColor(BACKGROUND[0] / 255, BACKGROUND[1] / 255, BACKGROUND[2] / 255, 1); gl.clear(gl.COLOR_BUFFER_BIT); }

    return {
      name: 'webgl',
      detail: function () {
        const g = cacheGeometry();
        if (passVersion !== st.passVersion) {
          for (let k = 0; k < count; k++) passData.fill(st.pass[order[k]], k * 6, k * 6 + 6);
          gl.bindBuffer(gl.ARRAY_BUFFER, passBuffer);
          gl.bufferData(gl.ARRAY_BUFFER, passData, gl.STATIC_DRAW);
          passVersion = st.passVersion;
        }
        glCanvas.width = g.width; glCanvas.height = g.height;
        gl.viewport(0, 0, g.width, g.height);
        bg();
        gl.useProgram(boxes);
        const locs = [attribute(boxes, 'box', boxBuffer, 4, gl.FLOAT, false),
                      attribute(boxes, 'corner', cornerBuffer, 1, gl.UNSIGNED_BYTE, false),
                      attribute(boxes, 'reason', reasonBuffer, 1, gl.UNSIGNED_BYTE, false),
                      attribute(boxes, 'pass', passBuffer, 1, gl.UNSIGNED_BYTE, false)];
        gl.uniform2f(gl.getUniformLocation(boxes, 'centre'), g.cx, g.cy);
        gl.uniform2f(gl.getUniformLocation(boxes, 'halfSize'), g.width / 2, g.height / 2);
        gl.uniform1f(gl.getUniformLocation(boxes, 'scale'), g.scale);
        const hidden = new Float32Array(16);
        st.hiddenReasons.forEach(function (r) { hidden[r] = 1; });
        gl.uniform1fv(gl.getUniformLocation(boxes, 'hidden'), hidden);
        gl.uniform3fv(gl.getUniformLocation(boxes, 'colors'), colors);
        gl.drawArrays(gl.TRIANGLES, 0, count * 6);
        locs.forEach(function (l) { gl.disableVertexAttribArray(l); });
        show.cache.width = g.width; show.cache.height = g.height;
        cctx.drawImage(glCanvas, 0, 0);
        show.geometry = g;
      },
      present: function () { show.present(); },
      readPixel: function (x, y) { return show.readPixel(x, y); },
    };
  }

  // ---- Drawing -----------------------------------------------------------------------------------

  let settleTimer = 0;
  let framePending = false;

  // The cached picture moved to the current view, and the overlay: camera, differences, hover, selection.
  function frame() {
    framePending = false;
    st.renderer.present();
    drawOverlay();
  }
  function requestFrame() {
    if (framePending) return;
    framePending = true;
    requestAnimationFrame(frame);
  }
  function detailNow() {
    clearTimeout(settleTimer);
    st.moving = false;
    st.renderer.detail();
    frame();
  }
  // After a drag or zoom: the picture moves now; the detail and the link follow once the user
  // stops (browsers throttle a page that rewrites its URL on every frame).
  function moved() {
    st.moving = true;
    requestFrame();
    clearTimeout(settleTimer);
    settleTimer = setTimeout(function () { detailNow(); saveState(); }, SETTLE_MS);
  }

  function outline(i, color, width) {
    const m = st.map;
    if (!finite(m, i)) return;
    const a = toScreen(m.boxes[4 * i], m.boxes[4 * i + 3]), b = toScreen(m.boxes[4 * i + 2], m.boxes[4 * i + 1]);
    const pad = 2 + width;
    octx.strokeStyle = color;
    octx.lineWidth = width;
    octx.strokeRect(a[0] - pad, a[1] - pad, Math.max(b[0] - a[0], 1) + 2 * pad, Math.max(b[1] - a[1], 1) + 2 * pad);
  }

  // Each split's volume from above, dashed, and the shadow split spheres' footprints.
  const SPHERE_COLORS = ['#ffd166', '#ef476f', '#06d6a0', '#4cc9f0'];
  function drawOutlines() {
    const o = capture.outlines;
    octx.save();
    octx.lineWidth = 1.5;
    octx.setLineDash([6, 4]);
    octx.strokeStyle = '#7aa2ff';
    for (const hull of o.splits) {
      if (hull.length < 3) continue;
      octx.beginPath();
      hull.forEach(function (p, k) { const s = toScreen(p[0], p[1]); if (k) octx.lineTo(s[0], s[1]); else octx.moveTo(s[0], s[1]); });
      octx.closePath();
      octx.stroke();
    }
    octx.setLineDash([]);
    o.spheres.forEach(function (c, k) {
      const s = toScreen(c[0], c[1]);
      octx.strokeStyle = SPHERE_COLORS[k % SPHERE_COLORS.length];
      octx.beginPath();
      octx.arc(s[0], s[1], Math.max(c[2] * st.scale, 1), 0, 2 * Math.PI);
      octx.stroke();
    });
    octx.restore();
  }

  function drawOverlay() {
    octx.clearRect(0, 0, st.width, st.height);
    if (!capture.view.orthographic) {
      const c = toScreen(capture.view.camera[0], capture.view.camera[2]);
      octx.beginPath(); octx.arc(c[0], c[1], 6, 0, 2 * Math.PI); octx.fillStyle = '#e8ebf1'; octx.fill();
      octx.beginPath(); octx.arc(c[0], c[1], 3.5, 0, 2 * Math.PI); octx.fillStyle = '#7aa2ff'; octx.fill();
    }
    if (el('show-outlines').checked) drawOutlines();
    if (st.differing) for (const i of st.differing) outline(i, '#ff3df2', 1);
    if (st.hover >= 0 && st.hover !== st.selected) outline(st.hover, '#ffffff', 1);
    if (st.selected >= 0) outline(st.selected, '#ffe14d', 2);
  }

  // ---- Finding instances -------------------------------------------------------------------------
  // A uniform grid over the view's extent; boxes spanning many cells are kept in one list apart.

  function buildGrid() {
    const m = st.map, b = st.bounds;
    const side = Math.max(1, Math.min(1024, Math.ceil(Math.sqrt(m.n / 4))));
    const cw = Math.max((b[2] - b[0]) / side, 1e-9), ch = Math.max((b[3] - b[1]) / side, 1e-9);
    const cells = new Array(side * side);
    const large = [];
    const cell = function (v, lo, size) { return Math.min(side - 1, Math.max(0, Math.floor((v - lo) / size))); };
    for (let i = 0; i < m.n; i++) {
      if (!finite(m, i)) continue;
      const x0 = cell(m.boxes[4 * i], b[0], cw), x1 = cell(m.boxes[4 * i + 2], b[0], cw);
      const y0 = cell(m.boxes[4 * i + 1], b[1], ch), y1 = cell(m.boxes[4 * i + 3], b[1], ch);
      if ((x1 - x0 + 1) * (y1 - y0 + 1) > 16) { large.push(i); continue; }
      for (let y = y0; y <= y1; y++) for (let x = x0; x <= x1; x++) (cells[y * side + x] = cells[y * side + x] || []).push(i);
    }
    st.grid = { side: side, cw: cw, ch: ch, cells: cells, large: large, cell: cell };
  }

  // Instances whose footprint (grown by `slack` world units) holds the point, or meets the box.
  function candidates(x0, y0, x1, y1) {
    const g = st.grid, b = st.bounds;
    const out = g.large.slice();
    const cx0 = g.cell(x0, b[0], g.cw), cx1 = g.cell(x1, b[0], g.cw);
    const cy0 = g.cell(y0, b[1], g.ch), cy1 = g.cell(y1, b[1], g.ch);
    for (let y = cy0; y <= cy1; y++) for (let x = cx0; x <= cx1; x++) { const c = g.cells[y * g.side + x]; if (c) out.push.apply(out, c); }
    return out;
  }

  // The instance drawn on top at a screen point, among those on the map; -1 for none.
  function pick(sx, sy) {
    if (!st.grid) return -1;
    const w = toWorld(sx, sy);
    const slack = (MIN_PIXELS / 2 + 1) / st.scale;
    const m = st.map;
    let best = -1;
    for (const i of candidates(w[0] - slack, w[1] - slack, w[0] + slack, w[1] + slack)) {
      if (!st.pass[i]) continue;
      const mx = Math.max(m.boxes[4 * i + 2] - m.boxes[4 * i], MIN_PIXELS / st.scale) / 2 + slack;
      const my = Math.max(m.boxes[4 * i + 3] - m.boxes[4 * i + 1], MIN_PIXELS / st.scale) / 2 + slack;
      if (Math.abs(w[0] - (m.boxes[4 * i] + m.boxes[4 * i + 2]) / 2) > mx) continue;
      if (Math.abs(w[1] - (m.boxes[4 * i + 1] + m.boxes[4 * i + 3]) / 2) > my) continue;
      if (best < 0 || st.rank[i] > st.rank[best]) best = i;
    }
    return best;
  }

  // ---- Panel, selection, search ------------------------------------------------------------------

  async function showPanel() {
    const panel = el('panel');
    const i = st.selected;
    if (i < 0) { panel.hidden = true; return; }
    const m = st.map;
    const key = m.keys[i];
    el('panel-title').textContent = 'instance key ' + key + ', job index ' + i + ': ' + reasons[reasonOf(m, i)].title;
    el('panel-name-a').textContent = capture.file;
    const text = capture.head + (await st.textsA(i)) + capture.tail;
    if (st.selected !== i) return;
    el('panel-text').textContent = text;
    const columnB = el('panel-column-b');
    columnB.hidden = !against;
    panel.classList.toggle('two', !!against);
    if (against) {
      await st.againstLoaded;
      if (st.selected !== i) return;
      el('panel-name-b').textContent = against.file;
      const j = indexOfKey(st.againstMap, key);
      el('panel-text-b').textContent = j === undefined ? 'instance key ' + key + ' is not in this capture\n'
        : against.head + (await st.textsB(j)) + against.tail;
    }
    panel.hidden = false;
    panel.dataset.key = String(key);
  }

  function select(i, centre) {
    st.selected = i;
    if (i >= 0 && centre && finite(st.map, i)) {
      const m = st.map;
      st.cx = (m.boxes[4 * i] + m.boxes[4 * i + 2]) / 2;
      st.cy = (m.boxes[4 * i + 1] + m.boxes[4 * i + 3]) / 2;
      detailNow();
    } else {
      requestFrame();
    }
    saveState();
    return showPanel();
  }

  async function selectKey(key, centre) {
    await st.map.rest;
    const i = indexOfKey(st.map, key);
    if (i === undefined) return null;
    return select(i, centre);
  }

  // ---- URL fragment ------------------------------------------------------------------------------
  // sel=KEY&view=X,Y,SCALE&hide=REASON,...&visible=..&split=..&lod=..&mesh=..&fade=..

  function saveState() {
    if (!st.ready) return;
    const p = new URLSearchParams();
    if (st.selected >= 0) p.set('sel', String(st.map.keys[st.selected]));
    p.set('view', [st.cx, st.cy, st.scale].map(function (v) { return +v.toPrecision(7); }).join(','));
    if (st.hiddenReasons.size) p.set('hide', Array.from(st.hiddenReasons).map(function (r) { return reasons[r].name; }).join(','));
    for (const k of Object.keys(st.filters)) if (st.filters[k] !== '') p.set(k, st.filters[k]);
    const renderer = new URLSearchParams(location.hash.slice(1)).get('renderer');
    if (renderer) p.set('renderer', renderer);
    history.replaceState(null, '', '#' + p.toString());
  }

  function loadState() {
    const p = new URLSearchParams(location.hash.slice(1));
    const view = (p.get('view') || '').split(',').map(Number);
    if (view.length === 3 && view.every(Number.isFinite) && view[2] > 0) { st.cx = view[0]; st.cy = view[1]; st.scale = view[2]; }
    else fit();
    st.hiddenReasons.clear();
    for (const name of (p.get('hide') || '').split(',')) {
      const r = reasons.findIndex(function (x) { return x.name === name; });
      if (r >= 0) st.hiddenReasons.add(r);
    }
    for (const k of Object.keys(st.filters)) {
      st.filters[k] = p.get(k) || '';
      el('filter-' + k).value = st.filters[k];
    }
    const key = p.has('sel') ? Number(p.get('sel')) : NaN;
    const i = Number.isInteger(key) ? indexOfKey(st.map, key) : undefined;
    st.selected = i === undefined ? -1 : i;
  }

  // ---- Page furniture ----------------------------------------------------------------------------

  function banners() {
    const box = el('banners');
    function add(cls, text) { const d = document.createElement('div'); d.className = cls; d.textContent = text; box.appendChild(d); }
    for (const side of [capture, against]) {
      if (!side) continue;
      for (const f of side.failures)
        add('failed', side.file + ': the traced run raised ' + f.type + ': ' + f.message +
            ' (instances after it were not processed; --explain exits 2)');
      if (!side.productAgrees)
        add('differs', side.file + ': the product ' + meta.library + ' writes other bytes than the traced build (' +
            side.productDifferences + ' differences, first: ' + side.productFirstDifference +
            '): these explanations are of another library (--explain exits 1)');
    }
  }

  function legend() {
    const counts = new Array(reasons.length).fill(0);
    for (let i = 0; i < st.map.n; i++) counts[reasonOf(st.map, i)]++;
    const list = el('legend-list');
    list.textContent = '';
    const present = reasons.map(function (r, k) { return k; }).filter(function (k) { return counts[k] > 0; })
      .sort(function (a, b) { return counts[b] - counts[a] || a - b; });
    for (const r of present) {
      const li = document.createElement('li');
      li.dataset.reason = reasons[r].name;
      li.dataset.count = String(counts[r]);
      li.title = reasons[r].name;
      const sw = document.createElement('span'); sw.className = 'swatch'; sw.style.background = reasons[r].color;
      const name = document.createElement('span'); name.textContent = reasons[r].title;
      const count = document.createElement('span'); count.className = 'count'; count.textContent = counts[r].toLocaleString('en');
      li.append(sw, name, count);
      li.addEventListener('click', function () {
        if (st.hiddenReasons.has(r)) st.hiddenReasons.delete(r); else st.hiddenReasons.add(r);
        filtersChanged();
      });
      list.appendChild(li);
    }
  }

  function refreshLegend() {
    for (const li of el('legend-list').children) {
      const r = reasons.findIndex(function (x) { return x.name === li.dataset.reason; });
      li.classList.toggle('off', st.hiddenReasons.has(r));
    }
  }

  function filtersChanged() {
    computePass();
    refreshLegend();
    if (st.hover >= 0 && !st.pass[st.hover]) st.hover = -1;
    detailNow();
    saveState();
  }

  function filterOptions() {
    if (st.filterOptionsMade) return;
    st.filterOptionsMade = true;
    const m = st.map;
    const splits = Math.min(capture.view.splits, 8 - splitBit0);
    let lodMax = -1, meshMax = -1;
    for (let i = 0; i < m.n; i++) {
      lodMax = Math.max(lodMax, lodLevelOf(m, i));
      if (reasonOf(m, i) === SHOWN) meshMax = Math.max(meshMax, m.outputs[3 * i + 1] & 0x3f);
    }
    function options(id, values, label) {
      const s = el(id);
      for (const v of values) { const o = document.createElement('option'); o.value = String(v); o.textContent = label(v); s.appendChild(o); }
      s.addEventListener('change', function () { st.filters[id.slice(7)] = s.value; filtersChanged(); });
    }
    const range = function (a, b) { const out = []; for (let v = a; v <= b; v++) out.push(v); return out; };
    options('filter-split', range(0, splits - 1), function (v) { return 'in split ' + v; });
    options('filter-lod', range(-1, lodMax), function (v) { return v < 0 ? 'no LOD group level' : 'LOD level ' + v; });
    options('filter-mesh', range(0, meshMax), function (v) { return 'mesh LOD level ' + v; });
    for (const id of ['filter-visible', 'filter-fade']) {
      const s = el(id);
      s.addEventListener('change', function () { st.filters[id.slice(7)] = s.value; filtersChanged(); });
    }
  }

  function keyList(id, keys, onPick) {
    const list = el(id);
    const shown = keys.slice(0, 5000);
    for (const key of shown) {
      const li = document.createElement('li');
      li.dataset.key = String(key);
      li.textContent = String(key);
      li.addEventListener('click', function () { onPick(key); });
      list.appendChild(li);
    }
    if (keys.length > shown.length) {
      const li = document.createElement('li');
      li.textContent = '… and ' + (keys.length - shown.length) + ' more';
      list.appendChild(li);
    }
  }

  function differencesSection() {
    if (!against) return;
    el('diff').hidden = false;
    const differing = meta.differing;
    const base = function (file) { return file.split('/').pop(); };
    el('diff-summary').textContent = differing.length + ' instances of ' + base(capture.file) + ' against ' +
      base(against.file) + ' (visibility, mesh LOD level, cross-fade bytes), outlined on the map';
    el('diff-summary').title = capture.file + ' against ' + against.file;
    el('only-a-name').textContent = base(capture.file) + ' (' + meta.onlyInCapture.length + ')';
    el('only-b-name').textContent = base(against.file) + ' (' + meta.onlyInAgainst.length + ')';
    st.differing = differing.map(function (d) { return d[1]; }).filter(function (i) { return i >= 0; });
    keyList('diff-list', differing.map(function (d) { return d[0]; }), function (key) { selectKey(key, true); });
    keyList('only-a-list', meta.onlyInCapture, function (key) { selectKey(key, true); });
    keyList('only-b-list', meta.onlyInAgainst, function (key) {
      st.selected = -1;
      el('panel-title').textContent = 'instance key ' + key + ': only in ' + against.file;
      el('panel-name-a').textContent = capture.file;
      el('panel-text').textContent = 'instance key ' + key + ' is not in this capture\n';
      el('panel-column-b').hidden = false;
      el('panel').classList.add('two');
      el('panel-name-b').textContent = against.file;
      st.againstLoaded.then(function () { return st.textsB(indexOfKey(st.againstMap, key)); }).then(function (t) {
        el('panel-text-b').textContent = against.head + t + against.tail;
        el('panel').hidden = false;
      });
    });
  }

  function unplacedSection() {
    if (!capture.unplaced.length) return;
    el('unplaced').hidden = false;
    keyList('unplaced-list', capture.unplaced.map(function (u) { return u.key; }), function (key) { selectKey(key, false); });
  }

  // ---- Input -------------------------------------------------------------------------------------

  function zoomAt(sx, sy, factor) {
    const before = toWorld(sx, sy);
    st.scale = Math.min(Math.max(st.scale * factor, 1e-7), 1e7);
    const after = toWorld(sx, sy);
    st.cx += before[0] - after[0];
    st.cy += before[1] - after[1];
    moved();
  }

  function panBy(dx, dy) {
    st.cx -= dx / st.scale;
    st.cy += dy / st.scale;
    moved();
  }

  function showTip(sx, sy) {
    const tip = el('tip');
    const i = st.hover;
    if (i < 0) { tip.hidden = true; return; }
    tip.textContent = 'key ' + st.map.keys[i] + ': ' + reasons[reasonOf(st.map, i)].title;
    tip.style.left = Math.min(sx + 14, st.width - tip.offsetWidth - 4) + 'px';
    tip.style.top = (sy + 14) + 'px';
    tip.hidden = false;
  }

  function wireInput() {
    const pointers = new Map();
    let drag = null;
    let pinch = null;
    overlay.addEventListener('pointerdown', function (e) {
      overlay.setPointerCapture(e.pointerId);
      pointers.set(e.pointerId, [e.offsetX, e.offsetY]);
      if (pointers.size === 1) drag = { x: e.offsetX, y: e.offsetY, startX: e.offsetX, startY: e.offsetY, moved: false };
      if (pointers.size === 2) {
        const p = Array.from(pointers.values());
        pinch = { distance: Math.hypot(p[0][0] - p[1][0], p[0][1] - p[1][1]),
                  mid: [(p[0][0] + p[1][0]) / 2, (p[0][1] + p[1][1]) / 2] };
        drag = null;
      }
    });
    overlay.addEventListener('pointermove', function (e) {
      if (pointers.has(e.pointerId)) pointers.set(e.pointerId, [e.offsetX, e.offsetY]);
      // The point under the fingers' midpoint follows the midpoint and the view scales with their
      // spread; the fingers' moves arrive one at a time, so each one pans and zooms from the last.
      if (pinch && pointers.size === 2) {
        const p = Array.from(pointers.values());
        const d = Math.hypot(p[0][0] - p[1][0], p[0][1] - p[1][1]);
        const mid = [(p[0][0] + p[1][0]) / 2, (p[0][1] + p[1][1]) / 2];
        panBy(mid[0] - pinch.mid[0], mid[1] - pinch.mid[1]);
        if (pinch.distance > 0 && d > 0) zoomAt(mid[0], mid[1], d / pinch.distance);
        pinch.distance = d;
        pinch.mid = mid;
        return;
      }
      if (drag) {
        if (Math.hypot(e.offsetX - drag.startX, e.offsetY - drag.startY) > 3) drag.moved = true;
        if (drag.moved) {
          overlay.classList.add('dragging');
          panBy(e.offsetX - drag.x, e.offsetY - drag.y);
          drag.x = e.offsetX; drag.y = e.offsetY;
          el('tip').hidden = true;
          return;
        }
      }
      const i = pick(e.offsetX, e.offsetY);
      if (i !== st.hover) { st.hover = i; requestFrame(); }
      showTip(e.offsetX, e.offsetY);
    });
    function up(e) {
      pointers.delete(e.pointerId);
      if (pointers.size < 2) pinch = null;
      overlay.classList.remove('dragging');
      if (drag && !drag.moved && e.type === 'pointerup') {
        const i = pick(e.offsetX, e.offsetY);
        select(i, false);
      }
      drag = null;
    }
    overlay.addEventListener('pointerup', up);
    overlay.addEventListener('pointercancel', up);
    overlay.addEventListener('pointerleave', function () { if (!drag) { st.hover = -1; el('tip').hidden = true; requestFrame(); } });
    overlay.addEventListener('wheel', function (e) {
      e.preventDefault();
      zoomAt(e.offsetX, e.offsetY, Math.exp(-e.deltaY * (e.deltaMode === 1 ? 0.05 : 0.0015)));
    }, { passive: false });
    el('show-outlines').addEventListener('change', requestFrame);
    el('fit').addEventListener('click', function () { fit(); detailNow(); saveState(); });
    el('panel-close').addEventListener('click', function () { select(-1, false); });
    el('search').addEventListener('keydown', async function (e) {
      if (e.key !== 'Enter') return;
      await st.map.rest;
      const text = e.target.value.trim();
      const key = /^-?\d+$/.test(text) ? Number(text) : NaN;
      const found = Number.isSafeInteger(key) && indexOfKey(st.map, key) !== undefined;
      e.target.classList.toggle('missing', !found);
      el('search-message').textContent = found || text === '' ? '' : 'no instance key ' + text + ' in this capture';
      if (found) selectKey(key, true);
    });
    // The map shrinks while the panel is open: draw it again at its new size.
    new ResizeObserver(function () {
      const box = el('mapbox');
      if (box.clientWidth === st.width && box.clientHeight === st.height) return;
      resize();
      detailNow();
    }).observe(el('mapbox'));
    // A link pasted over this page's own (replaceState, which keeps the fragment current, fires no such event).
    window.addEventListener('hashchange', function () {
      st.map.rest.then(function () { filterOptions(); loadState(); computePass(); refreshLegend(); detailNow(); showPanel(); });
    });
  }

  // ---- Start -------------------------------------------------------------------------------------

  // The WebGL renderer draws on a canvas of its own, so the map's canvas keeps its 2D context
  // whichever renderer draws.
  function chooseRenderer(show) {
    const flags = new URLSearchParams(location.search);
    const wanted = flags.get('renderer') || new URLSearchParams(location.hash.slice(1)).get('renderer') || '';
    if (wanted !== 'canvas') {
      let r = null;
      try { r = webglRenderer(show); } catch (e) { console.warn('WebGL failed:', e); }
      if (r) return r;
      if (wanted === 'webgl') {
        const d = document.createElement('div'); d.className = 'note';
        d.textContent = 'WebGL was asked for but is not available here: the map is drawn with Canvas 2D';
        el('banners').appendChild(d);
      }
    }
    return canvasRenderer(show);
  }

  async function start() {
    el('title').textContent = 'cullkit inspector';
    document.title = meta.title;
    banners();
    const n = capture.instanceCount;
    const timings = st.timings = { start: performance.now() };
    st.map = await unpackMap('cullkit-map', n);
    timings.unpacked = performance.now();
    st.textsA = textStore('cullkit-texts');
    if (against) {
      // The second capture's map follows the script: the panel waits for it.
      st.againstLoaded = restRead.then(function () { return unpackMap('cullkit-against-map', against.instanceCount); })
        .then(function (b) { return b.rest.then(function () { st.againstMap = b; }); });
      st.textsB = textStore('cullkit-against-texts');
    }
    const m = st.map;
    const b = [Infinity, Infinity, -Infinity, -Infinity];
    for (let i = 0; i < n; i++) {
      if (!finite(m, i)) continue;
      b[0] = Math.min(b[0], m.boxes[4 * i]); b[1] = Math.min(b[1], m.boxes[4 * i + 1]);
      b[2] = Math.max(b[2], m.boxes[4 * i + 2]); b[3] = Math.max(b[3], m.boxes[4 * i + 3]);
    }
    if (!(b[0] <= b[2])) { b[0] = b[1] = -1; b[2] = b[3] = 1; }
    if (!capture.view.orthographic) {
      b[0] = Math.min(b[0], capture.view.camera[0]); b[2] = Math.max(b[2], capture.view.camera[0]);
      b[1] = Math.min(b[1], capture.view.camera[2]); b[3] = Math.max(b[3], capture.view.camera[2]);
    }
    st.bounds = b;
    drawingOrder(m);
    timings.ordered = performance.now();
    resize();
    legend();
    differencesSection();
    unplacedSection();
    // A link that selects a key or filters by level or output bytes needs the rest of the map first.
    const link = new URLSearchParams(location.hash.slice(1));
    if (['sel', 'split', 'lod', 'mesh', 'fade'].some(function (k) { return link.has(k); })) {
      await m.rest;
      filterOptions();
    }
    loadState();
    computePass();
    refreshLegend();
    timings.furnished = performance.now();
    const count = n.toLocaleString('en') + ' instances';
    el('status').textContent = count;
    st.show = presenter();
    st.renderer = rasterRenderer(st.show);
    detailNow();
    timings.drawn = performance.now();
    wireInput();
    st.ready = true;
    st.readyAt = performance.now();
    document.documentElement.dataset.ready = 'true';
    if (st.selected >= 0) await showPanel();
    saveState();
    // The rest of the map, the finder and the renderer come after the first picture: the page is
    // usable sooner.
    await m.rest;
    filterOptions();
    timings.rest = performance.now();
    setTimeout(function () {
      buildGrid();
      timings.grid = performance.now();
      st.renderer = chooseRenderer(st.show);
      timings.renderer = performance.now();
      document.documentElement.dataset.renderer = st.renderer.name;
      el('status').textContent = count + ' · ' + (st.renderer.name === 'webgl' ? 'WebGL' : 'Canvas 2D');
      // A view on the move is drawn in detail when it comes to rest, by this renderer.
      if (!st.moving) detailNow();
      timings.detailed = performance.now();
    }, 0);
  }

  // Drawing order: by the reason's layer, then job index (a counting sort); rank[i] is i's place
  // in it, -1 for the instances that are not drawn anywhere.
  function drawingOrder(m) {
    const layers = Array.from(new Set(reasons.map(function (r) { return r.layer; }))).sort(function (a, b) { return a - b; });
    const slotOf = new Int32Array(16);
    reasons.forEach(function (r, k) { slotOf[k] = layers.indexOf(r.layer); });
    const start = new Int32Array(layers.length + 1);
    for (let i = 0; i < m.n; i++) if (finite(m, i)) start[slotOf[reasonOf(m, i)] + 1]++;
    for (let s = 0; s < layers.length; s++) start[s + 1] += start[s];
    st.order = new Int32Array(start[layers.length]);
    st.rank = new Int32Array(m.n).fill(-1);
    for (let i = 0; i < m.n; i++) {
      if (!finite(m, i)) continue;
      const k = start[slotOf[reasonOf(m, i)]]++;
      st.order[k] = i;
      st.rank[i] = k;
    }
  }

  // For tests and benchmarks: where an instance lies on the page, and the map's pixels.
  window.cullkitInspector = {
    get ready() { return st.ready; },
    get readyAt() { return st.readyAt; },
    // True once the view has come to rest and been drawn in detail by the renderer.
    get settled() { return !st.moving && st.renderer !== null && st.renderer.name !== 'raster'; },
    get timings() { return st.timings; },
    get renderer() { return st.renderer && st.renderer.name; },
    screenOf: function (key) {
      const i = indexOfKey(st.map, key);
      if (i === undefined || !finite(st.map, i)) return null;
      const m = st.map;
      const c = toScreen((m.boxes[4 * i] + m.boxes[4 * i + 2]) / 2, (m.boxes[4 * i + 1] + m.boxes[4 * i + 3]) / 2);
      const r = overlay.getBoundingClientRect();
      const a = toScreen(m.boxes[4 * i], m.boxes[4 * i + 3]), z = toScreen(m.boxes[4 * i + 2], m.boxes[4 * i + 1]);
      return { x: r.left + c[0], y: r.top + c[1], width: z[0] - a[0], height: z[1] - a[1] };
    },
    // Up to `limit` keys of instances of a reason whose footprint, grown by an eighth of its larger
    // side, meets no other footprint.
    isolated: function (reasonName, limit) {
      const r = reasons.findIndex(function (x) { return x.name === reasonName; });
      const m = st.map, out = [];
      for (let i = 0; i < m.n && out.length < limit; i++) {
        if (reasonOf(m, i) !== r || !finite(m, i)) continue;
        const g = Math.max(m.boxes[4 * i + 2] - m.boxes[4 * i], m.boxes[4 * i + 3] - m.boxes[4 * i + 1]) / 8;
        let alone = true;
        for (const j of candidates(m.boxes[4 * i] - g, m.boxes[4 * i + 1] - g, m.boxes[4 * i + 2] + g, m.boxes[4 * i + 3] + g)) {
          if (j === i) continue;
          if (m.boxes[4 * j] <= m.boxes[4 * i + 2] + g && m.boxes[4 * j + 2] >= m.boxes[4 * i] - g &&
              m.boxes[4 * j + 1] <= m.boxes[4 * i + 3] + g && m.boxes[4 * j + 3] >= m.boxes[4 * i + 1] - g) { alone = false; break; }
        }
        if (alone) out.push(m.keys[i]);
      }
      return out;
    },
    // The view centred on an instance, its larger side `pixels` wide; nothing selected.
    lookAt: function (key, pixels) {
      const i = indexOfKey(st.map, key);
      const m = st.map;
      st.cx = (m.boxes[4 * i] + m.boxes[4 * i + 2]) / 2;
      st.cy = (m.boxes[4 * i + 1] + m.boxes[4 * i + 3]) / 2;
      st.scale = pixels / Math.max(m.boxes[4 * i + 2] - m.boxes[4 * i], m.boxes[4 * i + 3] - m.boxes[4 * i + 1], 1e-6);
      detailNow();
      saveState();
    },
    // A world point (x, z) on the page.
    pageOf: function (x, z) {
      const s = toScreen(x, z), r = overlay.getBoundingClientRect();
      return { x: r.left + s[0], y: r.top + s[1] };
    },
    gridReady: function () { return st.grid !== null; },
    panBy: panBy,
    zoomAt: zoomAt,
    readPixel: function (x, y) { return st.renderer.readPixel(x, y); },
    // One frame as the user sees it during a drag: the picture moved, then its pixels read back.
    frameNow: function () { frame(); return st.renderer.readPixel(st.width >> 1, st.height >> 1); },
    settleNow: detailNow,
    // Called by the script behind the rest of the map.
    restRead: function () { restReadNow(); },
    // The map's pixels that differ between the picture filled in script and the renderer's
    // picture, at the current view (which has come to rest), and the number of the map's pixels.
    firstPictureDifference: function () {
      const scratch = { cache: document.createElement('canvas'), geometry: null };
      rasterRenderer(scratch).detail();
      const w = st.width, h = st.height;
      const a = new Uint32Array(scratch.cache.getContext('2d').getImageData(0, 0, w, h).data.buffer);
      st.renderer.present();
      const b = new Uint32Array(st.show.ctx.getImageData(0, 0, w, h).data.buffer);
      // Where an edge passes within a sixteenth of a pixel of a pixel's centre the renderer's
      // rounding decides whether that pixel is in: mark those pixels, and count the differing
      // pixels that are not marked.
      const near = new Uint8Array(w * h);
      const f = new Float64Array(4);
      const g = { cx: st.cx, cy: st.cy, scale: st.scale, width: w, height: h };
      const close = function (e) { return Math.abs(e - 0.5 - Math.round(e - 0.5)) <= 1 / 16; };
      const mark = function (xa, xb, ya, yb) {
        for (let y = Math.max(0, ya); y <= Math.min(h - 1, yb); y++)
          for (let x = Math.max(0, xa); x <= Math.min(w - 1, xb); x++) near[y * w + x] = 1;
      };
      for (const i of st.order) {
        if (!st.pass[i]) continue;
        footprintIn(g, i, f);
        const xa = Math.floor(f[0]) - 1, xb = Math.ceil(f[1]) + 1, ya = Math.floor(f[2]) - 1, yb = Math.ceil(f[3]) + 1;
        if (xb < 0 || xa >= w || yb < 0 || ya >= h) continue;
        for (const e of [f[0], f[1]]) if (close(e)) mark(Math.round(e - 0.5), Math.round(e - 0.5), ya, yb);
        for (const e of [f[2], f[3]]) if (close(e)) mark(xa, xb, Math.round(e - 0.5), Math.round(e - 0.5));
      }
      let differing = 0, farther = 0;
      for (let k = 0; k < a.length; k++) {
        if (a[k] === b[k]) continue;
        differing++;
        if (!near[k]) farther++;
      }
      return { differing: differing, farther: farther, pixels: a.length };
    },
  };

  start().catch(function (e) {
    const d = document.createElement('div'); d.className = 'failed';
    d.textContent = 'The page could not start: ' + e.message;
    el('banners').appendChild(d);
    document.documentElement.dataset.ready = 'error';
    console.error(e);
  });
})();
