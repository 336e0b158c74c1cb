// An image layer that cross-fades when its picture changes.
import { useEffect, useState } from "react";

// The old picture goes once the fade ends, and at the latest after this: a
// fade that never runs (a hidden tab, reduced motion) must not leave it.
const FADE_LIMIT_MS = 400;

export function FadeImage({ url, fade, className }: { url: string; fade: boolean; className?: string }) {
  const [previous, setPrevious] = useState<string | null>(null);
  const [current, setCurrent] = useState(url);
  useEffect(() => {
    if (url === current) return;
    setPrevious(fade ? current : null);
    setCurrent(url);
  }, [url]);
  useEffect(() => {
    if (!previous) return;
    const timer = setTimeout(() => setPrevious(null), FADE_LIMIT_MS);
    return () => clearTimeout(timer);
  }, [previous]);
  return (
    <>
      {previous && <img className={`layer ${className ?? ""}`} src={previous} alt="" draggable={false} />}
      <img
        key={current}
        className={`layer ${className ?? ""}${previous ? " fade-in" : ""}`}
        src={current}
        alt=""
        draggable={false}
        onAnimationEnd={() => setPrevious(null)}
      />
    </>
  );
}
