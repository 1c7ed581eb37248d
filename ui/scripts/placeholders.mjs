// Writes the placeholder pictures: the page icon, the four brand images, the thirty publisher
// avatars (coloured squares with initials, no real logos) and the application icons.
// Plain Node, no packages: a small PNG writer, a baseline JPEG writer and a 5 × 7 bitmap font.
//
//   npm run placeholders     (from ui/; rewrites ui/static/... and icons/...)
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..');
const staticDir = join(ui, 'static');
const iconsDir = join(ui, '..', 'icons');

// ---- images ----------------------------------------------------------------------------------

class Image {
  constructor(width, height, rgba = [0, 0, 0, 0]) {
    this.width = width;
    this.height = height;
    this.data = new Uint8ClampedArray(width * height * 4);
    this.fill(0, 0, width, height, rgba);
  }
  set(x, y, [r, g, b, a]) {
    if (x < 0 || y < 0 || x >= this.width || y >= this.height) return;
    const i = (y * this.width + x) * 4;
    this.data[i] = r;
    this.data[i + 1] = g;
    this.data[i + 2] = b;
    this.data[i + 3] = a;
  }
  fill(x0, y0, w, h, rgba) {
    for (let y = y0; y < y0 + h; y++) for (let x = x0; x < x0 + w; x++) this.set(x, y, rgba);
  }
}

// A rounded square of `size` with a vertical gradient from `top` to `bottom`.
function roundedSquare(img, x0, y0, size, radius, top, bottom) {
  for (let y = 0; y < size; y++) {
    const t = y / Math.max(1, size - 1);
    const rgba = top.map((c, i) => Math.round(c + (bottom[i] - c) * t));
    for (let x = 0; x < size; x++) {
      const dx = Math.max(radius - x - 0.5, x + 0.5 - (size - radius), 0);
      const dy = Math.max(radius - y - 0.5, y + 0.5 - (size - radius), 0);
      if (dx * dx + dy * dy <= radius * radius) img.set(x0 + x, y0 + y, rgba);
    }
  }
}

// ---- a 5 × 7 font ----------------------------------------------------------------------------

const GLYPHS = {
  A: ['01110', '10001', '10001', '11111', '10001', '10001', '10001'],
  B: ['11110', '10001', '10001', '11110', '10001', '10001', '11110'],
  C: ['01110', '10001', '10000', '10000', '10000', '10001', '01110'],
  D: ['11110', '10001', '10001', '10001', '10001', '10001', '11110'],
  E: ['11111', '10000', '10000', '11110', '10000', '10000', '11111'],
  F: ['11111', '10000', '10000', '11110', '10000', '10000', '10000'],
  G: ['01110', '10001', '10000', '10111', '10001', '10001', '01111'],
  H: ['10001', '10001', '10001', '11111', '10001', '10001', '10001'],
  I: ['01110', '00100', '00100', '00100', '00100', '00100', '01110'],
  J: ['00111', '00010', '00010', '00010', '00010', '10010', '01100'],
  K: ['10001', '10010', '10100', '11000', '10100', '10010', '10001'],
  L: ['10000', '10000', '10000', '10000', '10000', '10000', '11111'],
  M: ['10001', '11011', '10101', '10101', '10001', '10001', '10001'],
  N: ['10001', '10001', '11001', '10101', '10011', '10001', '10001'],
  O: ['01110', '10001', '10001', '10001', '10001', '10001', '01110'],
  P: ['11110', '10001', '10001', '11110', '10000', '10000', '10000'],
  Q: ['01110', '10001', '10001', '10001', '10101', '10010', '01101'],
  R: ['11110', '10001', '10001', '11110', '10100', '10010', '10001'],
  S: ['01111', '10000', '10000', '01110', '00001', '00001', '11110'],
  T: ['11111', '00100', '00100', '00100', '00100', '00100', '00100'],
  U: ['10001', '10001', '10001', '10001', '10001', '10001', '01110'],
  V: ['10001', '10001', '10001', '10001', '10001', '01010', '00100'],
  W: ['10001', '10001', '10001', '10101', '10101', '10101', '01010'],
  X: ['10001', '10001', '01010', '00100', '01010', '10001', '10001'],
  Y: ['10001', '10001', '01010', '00100', '00100', '00100', '00100'],
  Z: ['11111', '00001', '00010', '00100', '01000', '10000', '11111'],
  0: ['01110', '10001', '10011', '10101', '11001', '10001', '01110'],
  1: ['00100', '01100', '00100', '00100', '00100', '00100', '01110']
};

// Draws `text` centred on (cx, cy) with pixels of `scale`.
function text(img, str, cx, cy, scale, rgba) {
  const advance = 6 * scale;
  const width = str.length * advance - scale;
  let x = Math.round(cx - width / 2);
  const y = Math.round(cy - (7 * scale) / 2);
  for (const ch of str) {
    const rows = GLYPHS[ch];
    if (!rows) throw new Error(`no glyph for ${ch}`);
    rows.forEach((row, ry) => {
      [...row].forEach((bit, rx) => {
        if (bit === '1') img.fill(x + rx * scale, y + ry * scale, scale, scale, rgba);
      });
    });
    x += advance;
  }
}

// ---- PNG -------------------------------------------------------------------------------------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, body) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])), 0);
  return Buffer.concat([head, body, crc]);
}

// 8-bit RGBA (colour type 6), not interlaced.
function png(img) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(img.width, 0);
  ihdr.writeUInt32BE(img.height, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  const raw = Buffer.alloc((img.width * 4 + 1) * img.height);
  for (let y = 0; y < img.height; y++) {
    const row = y * (img.width * 4 + 1);
    raw[row] = 0;
    Buffer.from(img.data.buffer, y * img.width * 4, img.width * 4).copy(raw, row + 1);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0))
  ]);
}

// ---- JPEG (baseline, 4:4:4, standard tables) -------------------------------------------------

const ZIGZAG = [
  0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28,
  35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47,
  55, 62, 63
];
const LUMA_Q = [
  16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51,
  87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101,
  72, 92, 95, 98, 112, 100, 103, 99
];
const CHROMA_Q = [
  17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99,
  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
  99, 99, 99, 99, 99, 99
];
// Standard Huffman tables: code counts per length 1..16, then the symbols.
const DC_LUMA = [[0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0], [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]];
const DC_CHROMA = [[0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0], [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]];
const AC_LUMA = [
  [0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d],
  [
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14,
    0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09,
    0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a,
    0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65,
    0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88,
    0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9,
    0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea,
    0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa
  ]
];
const AC_CHROMA = [
  [0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77],
  [
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32,
    0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16,
    0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39,
    0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86,
    0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8,
    0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9,
    0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa
  ]
];

// Symbol -> [code, length] from counts and symbols.
function huffmanCodes([counts, symbols]) {
  const codes = new Map();
  let code = 0;
  let k = 0;
  counts.forEach((n, i) => {
    for (let j = 0; j < n; j++) codes.set(symbols[k++], [code++, i + 1]);
    code <<= 1;
  });
  return codes;
}

function jpeg(img, quality = 90) {
  const scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  const qtable = (base) => base.map((q) => Math.min(255, Math.max(1, Math.floor((q * scale + 50) / 100))));
  const qy = qtable(LUMA_Q);
  const qc = qtable(CHROMA_Q);
  const tables = [
    [huffmanCodes(DC_LUMA), huffmanCodes(AC_LUMA)],
    [huffmanCodes(DC_CHROMA), huffmanCodes(AC_CHROMA)]
  ];

  const out = [];
  const bytes = (...b) => out.push(...b);
  const word = (w) => bytes((w >> 8) & 0xff, w & 0xff);
  const segment = (marker, body) => {
    bytes(0xff, marker);
    word(body.length + 2);
    bytes(...body);
  };

  bytes(0xff, 0xd8);
  segment(0xe0, [0x4a, 0x46, 0x49, 0x46, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0]);
  segment(0xdb, [0, ...ZIGZAG.map((z) => qy[z]), 1, ...ZIGZAG.map((z) => qc[z])]);
  const { width: w, height: h } = img;
  segment(0xc0, [8, h >> 8, h & 0xff, w >> 8, w & 0xff, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1]);
  for (const [cls, id, table] of [
    [0, 0, DC_LUMA],
    [1, 0, AC_LUMA],
    [0, 1, DC_CHROMA],
    [1, 1, AC_CHROMA]
  ]) {
    segment(0xc4, [(cls << 4) | id, ...table[0], ...table[1]]);
  }
  segment(0xda, [3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0]);

  // Entropy-coded data with byte stuffing.
  let acc = 0;
  let nbits = 0;
  const put = (code, len) => {
    for (let i = len - 1; i >= 0; i--) {
      acc = (acc << 1) | ((code >> i) & 1);
      if (++nbits === 8) {
        out.push(acc);
        if (acc === 0xff) out.push(0);
        acc = 0;
        nbits = 0;
      }
    }
  };
  const category = (v) => (v === 0 ? 0 : Math.floor(Math.log2(Math.abs(v))) + 1);
  const amplitude = (v, size) => (v >= 0 ? v : v + (1 << size) - 1);

  const cos = Array.from({ length: 8 }, (_, x) => Array.from({ length: 8 }, (_, u) => Math.cos(((2 * x + 1) * u * Math.PI) / 16)));
  const c = (u) => (u === 0 ? Math.SQRT1_2 : 1);
  const prevDc = [0, 0, 0];
  const block = new Float64Array(64);

  for (let by = 0; by < h; by += 8) {
    for (let bx = 0; bx < w; bx += 8) {
      for (let comp = 0; comp < 3; comp++) {
        for (let y = 0; y < 8; y++) {
          for (let x = 0; x < 8; x++) {
            const px = Math.min(bx + x, w - 1);
            const py = Math.min(by + y, h - 1);
            const i = (py * w + px) * 4;
            // Transparent pixels are flattened onto white.
            const a = img.data[i + 3] / 255;
            const [r, g, b] = [0, 1, 2].map((k) => img.data[i + k] * a + 255 * (1 - a));
            const v =
              comp === 0
                ? 0.299 * r + 0.587 * g + 0.114 * b
                : comp === 1
                  ? -0.168736 * r - 0.331264 * g + 0.5 * b + 128
                  : 0.5 * r - 0.418688 * g - 0.081312 * b + 128;
            block[y * 8 + x] = v - 128;
          }
        }
        const q = comp === 0 ? qy : qc;
        const coeffs = new Array(64);
        for (let v = 0; v < 8; v++) {
          for (let u = 0; u < 8; u++) {
            let sum = 0;
            for (let y = 0; y < 8; y++) for (let x = 0; x < 8; x++) sum += block[y * 8 + x] * cos[x][u] * cos[y][v];
            coeffs[v * 8 + u] = Math.round((0.25 * c(u) * c(v) * sum) / q[v * 8 + u]);
          }
        }
        const [dcCodes, acCodes] = tables[comp === 0 ? 0 : 1];
        const diff = coeffs[0] - prevDc[comp];
        prevDc[comp] = coeffs[0];
        const dcSize = category(diff);
        put(...dcCodes.get(dcSize));
        if (dcSize) put(amplitude(diff, dcSize), dcSize);
        let run = 0;
        for (let k = 1; k < 64; k++) {
          const v = coeffs[ZIGZAG[k]];
          if (v === 0) {
            run++;
            continue;
          }
          while (run > 15) {
            put(...acCodes.get(0xf0));
            run -= 16;
          }
          const size = category(v);
          put(...acCodes.get((run << 4) | size));
          put(amplitude(v, size), size);
          run = 0;
        }
        if (run > 0) put(...acCodes.get(0x00));
      }
    }
  }
  if (nbits > 0) put((1 << (8 - nbits)) - 1, 8 - nbits);
  bytes(0xff, 0xd9);
  return Buffer.from(out);
}

// ---- icon containers ---------------------------------------------------------------------------

// Windows icon with PNG entries.
function ico(entries) {
  const head = Buffer.alloc(6 + 16 * entries.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(entries.length, 4);
  let offset = head.length;
  entries.forEach(({ size, data }, i) => {
    const at = 6 + 16 * i;
    head[at] = size >= 256 ? 0 : size;
    head[at + 1] = size >= 256 ? 0 : size;
    head.writeUInt16LE(1, at + 4);
    head.writeUInt16LE(32, at + 6);
    head.writeUInt32LE(data.length, at + 8);
    head.writeUInt32LE(offset, at + 12);
    offset += data.length;
  });
  return Buffer.concat([head, ...entries.map((e) => e.data)]);
}

// Apple icon family with PNG entries.
function icns(entries) {
  const parts = entries.map(({ type, data }) => {
    const head = Buffer.alloc(8);
    head.write(type, 0, 'ascii');
    head.writeUInt32BE(data.length + 8, 4);
    return Buffer.concat([head, data]);
  });
  const head = Buffer.alloc(8);
  head.write('icns', 0, 'ascii');
  head.writeUInt32BE(8 + parts.reduce((n, p) => n + p.length, 0), 4);
  return Buffer.concat([head, ...parts]);
}

// ---- the pictures ------------------------------------------------------------------------------

const BLUE = [59, 130, 246, 255];
const CYAN = [34, 211, 238, 255];
const WHITE = [255, 255, 255, 255];
const INK = [8, 11, 16, 255];

// The application mark: a rounded gradient square with an "L".
function mark(size, glyph = WHITE) {
  const img = new Image(size, size);
  roundedSquare(img, 0, 0, size, Math.round(size * 0.22), BLUE, CYAN);
  const scale = Math.max(1, Math.floor(size / 12));
  text(img, 'L', size / 2, size / 2, scale, glyph);
  return img;
}

function logo(textColour) {
  const img = new Image(480, 120);
  const icon = mark(96);
  for (let y = 0; y < 96; y++) for (let x = 0; x < 96; x++) {
    const i = (y * 96 + x) * 4;
    img.set(12 + x, 12 + y, [...icon.data.subarray(i, i + 4)]);
  }
  text(img, 'LUMIVANE', 300, 60, 6, textColour);
  return img;
}

function hue(name) {
  let h = 0;
  for (const ch of name) h = (h * 31 + ch.charCodeAt(0)) % 360;
  return h;
}

function hsl(h, s, l) {
  const k = (n) => (n + h / 30) % 12;
  const a = s * Math.min(l, 1 - l);
  const f = (n) => l - a * Math.max(-1, Math.min(k(n) - 3, Math.min(9 - k(n), 1)));
  return [f(0), f(8), f(4)].map((v) => Math.round(v * 255));
}

function initials(name) {
  const words = name.split('-').filter(Boolean);
  const letters = words.length > 1 ? words[0][0] + words[1][0] : name.slice(0, 2);
  return letters.toUpperCase();
}

function avatar(name) {
  const img = new Image(128, 128, [...hsl(hue(name), 0.55, 0.42), 255]);
  text(img, initials(name), 64, 64, 7, WHITE);
  return img;
}

function avatarSvg(name) {
  const [r, g, b] = hsl(hue(name), 0.55, 0.42);
  return `<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128">
  <rect width="128" height="128" fill="rgb(${r},${g},${b})"/>
  <text x="64" y="64" fill="#fff" font-family="sans-serif" font-size="52" font-weight="700" text-anchor="middle" dominant-baseline="central">${initials(name)}</text>
</svg>
`;
}

// A status-bar glyph: black, its shape in the alpha channel alone.
function trayTemplate() {
  const img = new Image(64, 64);
  const black = [0, 0, 0, 255];
  img.fill(14, 16, 36, 26, black);
  img.fill(18, 20, 28, 12, [0, 0, 0, 0]);
  img.fill(22, 24, 6, 4, black);
  img.fill(36, 24, 6, 4, black);
  img.fill(30, 8, 4, 8, black);
  img.fill(10, 46, 44, 6, black);
  return img;
}

const ORGS = [
  '01-ai', 'allenai', 'anthropic', 'apple', 'baai', 'bigcode', 'black-forest-labs', 'cohere', 'deepseek',
  'eleutherai', 'google', 'huggingface', 'ibm', 'ibm-granite', 'intfloat', 'meta', 'microsoft', 'mistralai',
  'nousresearch', 'nvidia', 'ollama', 'openai', 'perplexity-ai', 'qwen', 'salesforce', 'sentence-transformers',
  'stabilityai', 'thudm', 'tiiuae', 'unsloth'
];
const JPEG_ORGS = new Set(['apple', 'qwen', 'salesforce', 'tiiuae']);
const SVG_ORGS = new Set(['ollama']);

function write(path, data) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, data);
}

write(join(staticDir, 'favicon.png'), png(mark(64)));
write(join(staticDir, 'lumivane-icon.png'), png(mark(256)));
write(join(staticDir, 'lumivane-icon-light.png'), png(mark(256, INK)));
write(join(staticDir, 'lumivane-logo.png'), png(logo(WHITE)));
write(join(staticDir, 'lumivane-logo-light.png'), png(logo(INK)));
for (const name of ORGS) {
  if (SVG_ORGS.has(name)) write(join(staticDir, 'orgs', `${name}.svg`), avatarSvg(name));
  else if (JPEG_ORGS.has(name)) write(join(staticDir, 'orgs', `${name}.jpg`), jpeg(avatar(name)));
  else write(join(staticDir, 'orgs', `${name}.png`), png(avatar(name)));
}

const icon32 = png(mark(32));
const icon128 = png(mark(128));
const icon256 = png(mark(256));
write(join(iconsDir, '32x32.png'), icon32);
write(join(iconsDir, '128x128.png'), icon128);
write(join(iconsDir, '128x128@2x.png'), icon256);
write(join(iconsDir, 'icon.ico'), ico([{ size: 32, data: icon32 }, { size: 256, data: icon256 }]));
write(join(iconsDir, 'icon.icns'), icns([{ type: 'icp5', data: icon32 }, { type: 'ic07', data: icon128 }, { type: 'ic08', data: icon256 }]));
write(join(iconsDir, 'tray-template.png'), png(trayTemplate()));
console.log('placeholders written');
