// The phone page's four tabs: HOME, APPROVE, CHAT and AGENTS.

export { HomeTab } from "./HomeTab";
export { ApproveTab } from "./ApproveTab";
export { ChatTab } from "./ChatTab";
export { AgentsTab, useLatestShot } from "./AgentsTab";
