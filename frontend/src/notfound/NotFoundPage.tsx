export function NotFoundPage() {
  return (
    <div style={{ display: 'grid', placeItems: 'center', height: '100vh' }}>
      <div style={{ textAlign: 'center' }}>
        <h1 style={{ fontSize: 24, fontWeight: 600, marginBottom: 8 }}>404</h1>
        <p>This page could not be found.</p>
      </div>
    </div>
  );
}
