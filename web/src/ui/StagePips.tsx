// The reality meter's row of stage pips: "■" up to the run's stage, "□" after it.

import { meterPips } from "./meter";

export function StagePips({ stage }: { stage: string | null | undefined }) {
  return (
    <>
      {meterPips(stage).map((p) => (
        <span key={p.stage} className={p.filled ? "mint" : "dim"} data-filled={p.filled}>
          {p.filled ? "■" : "□"} {p.label}{" "}
        </span>
      ))}
    </>
  );
}
