// Reads colours out of the browser's screenshots, so the tests judge what a person sees rather than
// what the style sheet says.
import { inflateSync } from "node:zlib";

// Decodes the 8-bit, non-interlaced RGB or RGBA PNG files that Chromium's screenshots are.
export function decodePng(bytes) {
  if (bytes.readUInt32BE(0) !== 0x89504e47) throw new Error("not a PNG file");
  let offset = 8;
  let header;
  const compressed = [];
  while (offset < bytes.length) {
    const length = bytes.readUInt32BE(offset);
    const type = bytes.toString("latin1", offset + 4, offset + 8);
    const data = bytes.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      header = {
        width: data.readUInt32BE(0),
        height: data.readUInt32BE(4),
        depth: data[8],
        colourType: data[9],
        interlace: data[12],
      };
    } else if (type === "IDAT") {
      compressed.push(data);
    }
    offset += 12 + length;
  }
  const channels = { 2: 3, 6: 4 }[header.colourType];
  if (header.depth !== 8 || !channels || header.interlace !== 0) {
    throw new Error(`unsupported PNG: depth ${header.depth}, colour type ${header.colourType}`);
  }
  const raw = inflateSync(Buffer.concat(compressed));
  const stride = header.width * channels;
  const out = Buffer.alloc(header.height * stride);
  for (let y = 0; y < header.height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const left = x >= channels ? out[y * stride + x - channels] : 0;
      const up = y > 0 ? out[(y - 1) * stride + x] : 0;
      const upLeft = y > 0 && x >= channels ? out[(y - 1) * stride + x - channels] : 0;
      let predicted;
      if (filter === 0) predicted = 0;
      else if (filter === 1) predicted = left;
      else if (filter === 2) predicted = up;
      else if (filter === 3) predicted = (left + up) >> 1;
      else {
        const p = left + up - upLeft;
        const [pa, pb, pc] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - upLeft)];
        predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      }
      out[y * stride + x] = (line[x] + predicted) & 0xff;
    }
  }
  return {
    width: header.width,
    height: header.height,
    at(x, y) {
      const i = Math.floor(y) * stride + Math.floor(x) * channels;
      return [out[i], out[i + 1], out[i + 2]];
    },
  };
}

// "#rrggbb" or "rgba(r, g, b, a)" as [r, g, b, alpha].
export function parseColour(text) {
  const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(text);
  if (hex) return [parseInt(hex[1], 16), parseInt(hex[2], 16), parseInt(hex[3], 16), 1];
  const rgba = /^rgba\((\d+), (\d+), (\d+), ([\d.]+)\)$/.exec(text);
  if (rgba) return [Number(rgba[1]), Number(rgba[2]), Number(rgba[3]), Number(rgba[4])];
  throw new Error(`not a colour: ${text}`);
}

// A translucent colour laid over an opaque one.
export function over([r, g, b, alpha], under) {
  return [r, g, b].map((channel, i) => channel * alpha + under[i] * (1 - alpha));
}

export function distance(a, b) {
  return Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

// The pixel of a box that stands out most from its background: the ink of a glyph or a text, drawn
// fully opaque somewhere inside its strokes.
export function inkIn(image, box, background) {
  let ink = background;
  for (let y = Math.ceil(box.y); y < box.y + box.height - 1; y++) {
    for (let x = Math.ceil(box.x); x < box.x + box.width - 1; x++) {
      const pixel = image.at(x, y);
      if (distance(pixel, background) > distance(ink, background)) ink = pixel;
    }
  }
  return ink;
}

// How an ink seen over a background matches a colour: its share of the way from the background to
// that colour, and how far it strays from that way. Edge pixels mix ink and background, so a pixel
// of the right ink lies on the way; one of another colour strays from it.
export function seenAs(pixel, background, colour) {
  const way = [0, 1, 2].map((i) => colour[i] - background[i]);
  const seen = [0, 1, 2].map((i) => pixel[i] - background[i]);
  const length = Math.hypot(...way);
  const share = (way[0] * seen[0] + way[1] * seen[1] + way[2] * seen[2]) / (length * length);
  const stray = distance(
    seen,
    way.map((w) => w * share),
  );
  return { share, stray };
}
