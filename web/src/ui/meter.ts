// A run's reality meter as words and pips: the five stages a run climbs, from "planned" (it has a
// plan, nothing changed yet) to "verified". The agents page, the home theater and the agent
// arena's contender cards all draw the meter from these.

export const METER_STAGES = ["planned", "changed", "built", "tested", "verified"] as const;

export type MeterStage = (typeof METER_STAGES)[number];

/** The stage's place in the five, 0 to 4; a missing or unknown word counts as "planned". */
export function stageIndex(stage: string | null | undefined): number {
  const i = METER_STAGES.indexOf((stage ?? "") as MeterStage);
  return i < 0 ? 0 : i;
}

/** How far along the stage is, 0 for planned to 1 for verified. */
export const stageProgress = (stage: string | null | undefined): number => stageIndex(stage) / (METER_STAGES.length - 1);

export interface MeterPip {
  stage: MeterStage;
  label: string;
  filled: boolean;
}

/** One pip per stage, filled up to and including the given stage, labelled in capitals. */
export function meterPips(stage: string | null | undefined): MeterPip[] {
  const at = stageIndex(stage);
  return METER_STAGES.map((s, i) => ({ stage: s, label: s.toUpperCase(), filled: i <= at }));
}
