// An image layer that cross-fades when its picture changes.
import { useEffect, useState } from "react";

export function FadeImage({ url, fade, className }: { url: string; fade: boolean; className?: string }) {
  const [previous, setPrevious] = useState<string | null>(null);
  const [current, setCurrent] = useState(url);
  useEffect(() => {
    if (url === current) return;
    setPrevious(fade ? current : null);
    setCurrent(url);
  }, [url]);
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
