// The first pixel of a PNG screenshot (8-bit RGB or RGBA, not interlaced), as [r, g, b].
'use strict';
const zlib = require('node:zlib');

function pixelOfPng(png) {
  let at = 8;
  let width = 0, colorType = 0, depth = 0, interlace = 0;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      depth = body[8];
      colorType = body[9];
      interlace = body[12];
    } else if (type === 'IDAT') {
      data.push(body);
    }
    at += 12 + length;
  }
  if (depth !== 8 || (colorType !== 2 && colorType !== 6) || interlace !== 0)
    throw new Error('unexpected PNG: depth ' + depth + ', colour type ' + colorType + ', interlace ' + interlace);
  const rows = zlib.inflateSync(Buffer.concat(data));
  const bpp = colorType === 6 ? 4 : 3;
  // The first row's filter; the pixel has no left or upper neighbours, so Sub, Up, Average and
  // Paeth leave its bytes as stored (Average halves a zero neighbour).
  const filter = rows[0];
  if (filter > 4) throw new Error('bad PNG filter ' + filter);
  void width;
  return [rows[1], rows[2], rows[3]].slice(0, Math.min(3, bpp));
}

module.exports = { pixelOfPng };
