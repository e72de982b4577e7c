// Peak threads, RSS and open descriptors of a process, read from /proc
// every 50 ms between start() and stop() (stop returns the peaks and may be
// called again).
import { readFileSync, readdirSync } from 'node:fs';

export function sampler(pid) {
  const peak = { threads: 0, rssMb: 0, fds: 0 };
  let timer = null;
  const once = () => {
    try {
      const t = readFileSync(`/proc/${pid}/status`, 'utf8');
      const num = (k) => Number(new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(t)[1]);
      peak.threads = Math.max(peak.threads, num('Threads'));
      peak.rssMb = Math.max(peak.rssMb, Math.round(num('VmRSS') / 1024));
      peak.fds = Math.max(peak.fds, readdirSync(`/proc/${pid}/fd`).length);
    } catch {}
  };
  return {
    start() { once(); timer = setInterval(once, 50); },
    stop() {
      if (timer) { clearInterval(timer); timer = null; once(); }
      return { ...peak };
    },
  };
}
