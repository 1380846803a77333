// Hand-drawn SVG charts: time charts with a crosshair and a tooltip, sparklines, legends and
// gauges. Colours come from the theme (CSS custom properties), so a theme switch needs no redraw.

import { h, s, setText } from './ui.js';
import { fmtClock } from './i18n.js';

const W = 600, H = 160, PAD_L = 0, PAD_R = 0, PAD_T = 8, PAD_B = 0;

function niceMax(v, floor) {
  if (!(v > floor)) return floor;
  const p = 10 ** Math.floor(Math.log10(v));
  for (const m of [1, 2, 2.5, 5, 10]) if (v <= m * p) return m * p;
  return 10 * p;
}

// series: [{key, label}] (up to four, coloured --series-1..4); format(value) for the axis and
// tooltip. Returns {set(samples), push(sample), destroy()}; samples carry "t" in ms.
export function timeChart(container, { series, format, keep = 240, label, floor = 1 }) {
  let samples = [];
  const svg = s('svg', { class: 'chart', viewBox: `0 0 ${W} ${H}`, preserveAspectRatio: 'none', role: 'img', 'aria-label': label || '' });
  const grid = s('g', { class: 'chart-grid' });
  const lines = series.map((_, i) => s('path', { class: `chart-line series-${i + 1}`, fill: 'none', 'vector-effect': 'non-scaling-stroke' }));
  const areas = series.map((_, i) => s('path', { class: `chart-area series-${i + 1}` }));
  const cross = s('line', { class: 'chart-cross', y1: PAD_T, y2: H - PAD_B, x1: 0, x2: 0, visibility: 'hidden', 'vector-effect': 'non-scaling-stroke' });
  svg.append(grid, ...areas, ...lines, cross);
  const axis = h('div', { class: 'chart-axis' });
  const times = h('div', { class: 'chart-times' });
  const tip = h('div', { class: 'chart-tip', hidden: true });
  const legend = h('div', { class: 'legend' }, series.map((sr, i) => h('span', { class: 'legend-item' }, h('span', { class: `legend-swatch series-bg-${i + 1}` }), sr.label)));
  const area = h('div', { class: 'chart-area-box' }, svg);
  const plot = h('div', { class: 'chart-plot' }, area, axis, times, tip);
  container.append(legend, plot);

  let max = 1;
  const x = (i) => PAD_L + (samples.length <= 1 ? 0 : (i / (samples.length - 1)) * (W - PAD_L - PAD_R));
  const y = (v) => H - PAD_B - (Math.max(0, v) / max) * (H - PAD_T - PAD_B);

  function draw() {
    let top = 0;
    for (const sm of samples) for (const sr of series) top = Math.max(top, Number(sm[sr.key]) || 0);
    max = niceMax(top, floor);
    grid.replaceChildren();
    axis.replaceChildren();
    for (let k = 0; k <= 4; k++) {
      const v = (max * k) / 4;
      const yy = y(v);
      grid.append(s('line', { x1: PAD_L, x2: W - PAD_R, y1: yy, y2: yy, 'vector-effect': 'non-scaling-stroke' }));
      axis.append(h('span', { style: `top:${(yy / H) * 100}%` }, format(v)));
    }
    series.forEach((sr, i) => {
      if (!samples.length) { lines[i].setAttribute('d', ''); areas[i].setAttribute('d', ''); return; }
      let d = '';
      samples.forEach((sm, j) => { d += `${j ? 'L' : 'M'}${x(j).toFixed(1)},${y(Number(sm[sr.key]) || 0).toFixed(1)}`; });
      lines[i].setAttribute('d', d);
      areas[i].setAttribute('d', `${d}L${x(samples.length - 1).toFixed(1)},${H - PAD_B}L${PAD_L},${H - PAD_B}Z`);
    });
    times.replaceChildren();
    if (samples.length > 1) {
      times.append(h('span', null, fmtClock(samples[0].t)), h('span', null, fmtClock(samples[samples.length - 1].t)));
    }
  }

  function onMove(e) {
    if (!samples.length) return;
    const r = area.getBoundingClientRect();
    const px = ((e.clientX - r.left) / r.width) * W;
    const idx = Math.max(0, Math.min(samples.length - 1, Math.round(((px - PAD_L) / (W - PAD_L - PAD_R)) * (samples.length - 1))));
    const sm = samples[idx];
    cross.setAttribute('x1', x(idx));
    cross.setAttribute('x2', x(idx));
    cross.setAttribute('visibility', 'visible');
    tip.hidden = false;
    tip.replaceChildren(h('div', { class: 'chart-tip-time' }, fmtClock(sm.t)),
      ...series.map((sr, i) => h('div', null, h('span', { class: `legend-swatch series-bg-${i + 1}` }), `${sr.label}: ${format(Number(sm[sr.key]) || 0)}`)));
    const left = (x(idx) / W) * r.width + area.offsetLeft;
    const pw = plot.clientWidth;
    tip.style.left = `${left + 160 > pw ? Math.max(0, left - 160) : left + 12}px`;
  }
  function onLeave() { tip.hidden = true; cross.setAttribute('visibility', 'hidden'); }
  plot.addEventListener('pointermove', onMove);
  plot.addEventListener('pointerleave', onLeave);

  draw();
  return {
    set(list) { samples = list.slice(-keep); draw(); },
    push(sm) {
      if (samples.length && sm.t <= samples[samples.length - 1].t) return;
      samples.push(sm);
      if (samples.length > keep) samples.splice(0, samples.length - keep);
      draw();
    },
    destroy() { plot.removeEventListener('pointermove', onMove); plot.removeEventListener('pointerleave', onLeave); },
  };
}

// A small line of the recent values; the svg keeps its size whatever the values.
export function sparkline(values, { cls = 'series-1' } = {}) {
  const w = 120, hh = 28;
  const el = s('svg', { class: 'spark', viewBox: `0 0 ${w} ${hh}`, preserveAspectRatio: 'none', 'aria-hidden': 'true' });
  const path = s('path', { class: `spark-line ${cls}`, fill: 'none', 'vector-effect': 'non-scaling-stroke' });
  el.append(path);
  el.update = (vals) => {
    if (!vals.length) { path.setAttribute('d', ''); return; }
    if (vals.length === 1) vals = [vals[0], vals[0]];
    const lo = Math.min(...vals), hi = Math.max(...vals);
    const span = hi - lo || 1;
    path.setAttribute('d', vals.map((v, i) => `${i ? 'L' : 'M'}${((i / (vals.length - 1)) * w).toFixed(1)},${(hh - 3 - ((v - lo) / span) * (hh - 6)).toFixed(1)}`).join(''));
  };
  el.update(values);
  return el;
}

// A ring gauge; amber from 75 %, red from 90 %. update(percent, valueText, subText).
export function gauge(label) {
  const R = 42, C = 2 * Math.PI * R;
  const arc = s('circle', { class: 'gauge-arc', cx: 50, cy: 50, r: R, 'stroke-dasharray': `0 ${C}`, transform: 'rotate(-90 50 50)' });
  const svg = s('svg', { class: 'gauge-ring', viewBox: '0 0 100 100', 'aria-hidden': 'true' },
    s('circle', { class: 'gauge-track', cx: 50, cy: 50, r: R }), arc);
  const value = h('span', { class: 'gauge-value num' }, '—');
  const sub = h('span', { class: 'gauge-sub' }, '');
  const el = h('div', { class: 'gauge', role: 'meter', 'aria-label': label, 'aria-valuemin': 0, 'aria-valuemax': 100 },
    h('div', { class: 'gauge-dial' }, svg, value), h('div', { class: 'gauge-label' }, label), sub);
  el.update = (pct, text, subText) => {
    const p = Math.max(0, Math.min(100, Number(pct) || 0));
    arc.setAttribute('stroke-dasharray', `${(p / 100) * C} ${C}`);
    el.dataset.level = p >= 90 ? 'red' : p >= 75 ? 'amber' : 'ok';
    el.setAttribute('aria-valuenow', Math.round(p));
    setText(value, text);
    setText(sub, subText || '');
  };
  return el;
}

export function gaugeLevel(pct) { return pct >= 90 ? 'red' : pct >= 75 ? 'amber' : 'ok'; }
