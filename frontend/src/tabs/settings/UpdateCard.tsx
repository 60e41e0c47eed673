import type { UpdateFlow } from './update_flow';

export function UpdateCard({ update: u }: { update: UpdateFlow }) {
  return (
    <div className="settings-group update-card">
      <span className="settings-group__title">Update</span>
      {u.status === 'idle' && (
        <button type="button" className="btn btn--update" onClick={() => void u.checkForUpdate()}>
          Check for updates
        </button>
      )}
      {u.status === 'checking' && <p className="settings-hint">Checking for updates...</p>}
      {u.status === 'up-to-date' && (
        <p className="settings-feedback settings-feedback--ok">No updates available</p>
      )}
      {u.status === 'available' && (
        <>
          <p className="settings-feedback settings-feedback--ok">
            New Version {u.version} available. Update?
          </p>
          <button
            type="button"
            className="btn btn--update"
            onClick={() => void u.downloadAndInstall()}
          >
            Update
          </button>
        </>
      )}
      {u.status === 'downloading' && (
        <>
          <p className="settings-hint">
            Downloading update...{u.progress !== null && ` ${u.progress}%`}
          </p>
          {u.progress !== null && (
            <div className="update-progress-track">
              <div className="update-progress-bar" style={{ width: `${u.progress}%` }} />
            </div>
          )}
        </>
      )}
    </div>
  );
}
