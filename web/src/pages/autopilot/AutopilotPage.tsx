import { AutopilotPanel } from "./AutopilotPanel";

export function AutopilotPage() {
  return (
    <div className="pg settings">
      <AutopilotPanel />
    </div>
  );
}
