// A failure the page reports in place: a red banner read out at once, nothing when there is none.
export function ErrorBanner({ text }: { text: string | null | undefined }) {
  if (!text) return null;
  return (
    <div className="banner red" role="alert">
      {text}
    </div>
  );
}
