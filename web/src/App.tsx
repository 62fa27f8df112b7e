import { createBrowserRouter, RouterProvider, type RouteObject } from "react-router";
import { ActivityPage } from "./pages/activity/ActivityPage";
import { ArenaPage } from "./pages/arena/ArenaPage";
import { AgentsPage } from "./pages/agents/AgentsPage";
import { AppearancePage } from "./pages/appearance/AppearancePage";
import { AutopilotPage } from "./pages/autopilot/AutopilotPage";
import { ChatPage } from "./pages/chat/ChatPage";
import { EvalsPage } from "./pages/evals/EvalsPage";
import { Coming } from "./pages/Coming";
import { FlowsPage } from "./pages/flows/FlowsPage";
import { HomePage } from "./pages/home/HomePage";
import { IdeasPage } from "./pages/ideas/IdeasPage";
import { LabPage } from "./pages/lab/LabPage";
import { ImagesPage } from "./pages/images/ImagesPage";
import { McpPage } from "./pages/mcp/McpPage";
import { LibraryPage } from "./pages/library/LibraryPage";
import { ModelsPage } from "./pages/models/ModelsPage";
import { PerformancePage } from "./pages/performance/PerformancePage";
import { ProjectsPage } from "./pages/projects/ProjectsPage";
import { QuickPage } from "./pages/quick/QuickPage";
import { PairPage, RemotePage } from "./pages/remote/PhonePages";
import { SettingsPage } from "./pages/settings/SettingsPage";
import { SkillsPage } from "./pages/skills/SkillsPage";
import { SpritesPage } from "./pages/sprites/SpritesPage";
import { StudioPage } from "./pages/studio/StudioPage";
import { VisualizerPage } from "./pages/visualizer/VisualizerPage";
import { Shell } from "./shell/Shell";

export const routes: RouteObject[] = [
  {
    path: "/",
    element: <Shell />,
    children: [
      { index: true, element: <HomePage /> },
      { path: "chat", element: <ChatPage /> },
      { path: "agents", element: <AgentsPage /> },
      { path: "flows", element: <FlowsPage /> },
      { path: "activity", element: <ActivityPage /> },
      { path: "appearance", element: <AppearancePage /> },
      { path: "studio", element: <StudioPage /> },
      { path: "library", element: <LibraryPage /> },
      { path: "projects", element: <ProjectsPage /> },
      { path: "models", element: <ModelsPage /> },
      { path: "settings", element: <SettingsPage /> },
      { path: "visualizer", element: <VisualizerPage /> },
      { path: "performance", element: <PerformancePage /> },
      { path: "settings/autopilot", element: <AutopilotPage /> },
      { path: "mcp", element: <McpPage /> },
      { path: "lab", element: <LabPage /> },
      { path: "ideas", element: <IdeasPage /> },
      { path: "arena", element: <ArenaPage /> },
      { path: "skills", element: <SkillsPage /> },
      { path: "evals", element: <EvalsPage /> },
      { path: "images", element: <ImagesPage /> },
      { path: "sprites", element: <SpritesPage /> },
      { path: "quick", element: <QuickPage /> },
      { path: "remote", element: <RemotePage /> },
      { path: "pair", element: <PairPage /> },
      { path: "*", element: <Coming /> },
    ],
  },
];

const router = createBrowserRouter(routes);

export function App() {
  return <RouterProvider router={router} />;
}
