// A small time-series chart on uPlot.
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { useEffect, useRef } from 'preact/hooks';

// `range`: the window shown, in milliseconds since the epoch. `unit` names the values'
// unit on the value axis and in the legend; the time axis is in the browser's time zone.
export function TimeChart(props: { title: string; times: number[]; range: [number, number]; series: { label: string; values: (number | null)[] }[]; unit: string }) {
  const el = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!el.current) return;
    const colors = ['#2b6cb0', '#c05621', '#2f855a', '#6b46c1'];
    const opts: uPlot.Options = {
      title: `${props.title} (${props.unit})`,
      width: Math.max(320, el.current.clientWidth || 600),
      height: 220,
      series: [
        {},
        ...props.series.map((s, i) => ({ label: s.label, stroke: colors[i % colors.length], width: 1.5, value: (_u: uPlot, v: number | null) => (v === null || v === undefined ? '—' : `${+v.toFixed(2)} ${props.unit}`) })),
      ],
      scales: { x: { time: true, range: () => [props.range[0] / 1000, props.range[1] / 1000] } },
      axes: [
        { label: 'Time (local)', labelSize: 20 },
        { label: props.unit, labelSize: 20, size: 60 },
      ],
    };
    const data = [props.times.map((t) => t / 1000), ...props.series.map((s) => s.values)] as uPlot.AlignedData;
    const chart = new uPlot(opts, data, el.current);
    return () => chart.destroy();
  }, [props.times, props.series, props.range[0], props.range[1], props.unit]);
  return <div class="chart" ref={el} />;
}
