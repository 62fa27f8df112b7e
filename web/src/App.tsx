export function App() {
  return <div className="boot">MORROWVANE</div>;
}
