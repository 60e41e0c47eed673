// Placeholder until the preview window's page lands: it shows its empty state.
export function PreviewPage() {
  return (
    <div
      style={{
        background: '#1a1a1a',
        width: '100vw',
        height: '100vh',
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        color: '#666',
        fontFamily: 'sans-serif',
      }}
    >
      No preview
    </div>
  );
}
