import { createBrowserRouter, RouterProvider, type RouteObject } from "react-router";
import { ActivityPage } from "./pages/activity/ActivityPage";
import { AutopilotPage } from "./pages/autopilot/AutopilotPage";
import { ChatPage } from "./pages/chat/ChatPage";
import { BareComing, Coming } from "./pages/Coming";
import { HomePage } from "./pages/home/HomePage";
import { ModelsPage } from "./pages/models/ModelsPage";
import { ProjectsPage } from "./pages/projects/ProjectsPage";
import { PairPage, RemotePage } from "./pages/remote/PhonePages";
import { SettingsPage } from "./pages/settings/SettingsPage";
import { Shell } from "./shell/Shell";

export const routes: RouteObject[] = [
  {
    path: "/",
    element: <Shell />,
    children: [
      { index: true, element: <HomePage /> },
      { path: "chat", element: <ChatPage /> },
      { path: "activity", element: <ActivityPage /> },
      { path: "projects", element: <ProjectsPage /> },
      { path: "models", element: <ModelsPage /> },
      { path: "settings", element: <SettingsPage /> },
      { path: "settings/autopilot", element: <AutopilotPage /> },
      { path: "quick", element: <BareComing /> },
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
