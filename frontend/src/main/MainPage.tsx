import { useState } from 'react';
import { CropTab } from '@/tabs/crop';
import { WatermarkTab } from '@/tabs/watermark';
import { ReduceTab } from '@/tabs/reduce';
import { SettingsTab, useSettings } from '@/tabs/settings';

export type TabId = 'crop' | 'merge' | 'reduce' | 'settings';

const tabs: { id: TabId; text: string }[] = [
  { id: 'crop', text: 'CROP' },
  { id: 'merge', text: 'WATERMARK' },
  { id: 'reduce', text: 'REDUCE / RESIZE' },
  { id: 'settings', text: 'SETTINGS' },
];

/** The main window's page: tab bar with the status line above the four tab contents. */
export function MainPage() {
  const [activeTab, setActiveTab] = useState<TabId>('crop');
  const [statusText, setStatusText] = useState('Ready');
  const settings = useSettings();
  // Every tab stays mounted; a switch only changes which one is displayed.
  const shown = (id: TabId) => (activeTab === id ? 'flex' : 'none');
  return (
    <div className="app">
      <div className="tab-bar">
        {tabs.map((t) => (
          <button
            key={t.id}
            type="button"
            className={activeTab === t.id ? 'tab-btn tab-btn--active' : 'tab-btn'}
            onClick={() => setActiveTab(t.id)}
          >
            {t.text}
          </button>
        ))}
        {statusText !== '' && <span className="tab-status">{statusText}</span>}
      </div>
      <div className="tab-content" style={{ display: shown('crop') }}>
        <CropTab active={activeTab === 'crop'} onStatus={setStatusText} />
      </div>
      <div className="tab-content" style={{ display: shown('merge') }}>
        <WatermarkTab active={activeTab === 'merge'} onStatus={setStatusText} />
      </div>
      <div className="tab-content" style={{ display: shown('reduce') }}>
        <ReduceTab active={activeTab === 'reduce'} onStatus={setStatusText} />
      </div>
      <div
        className="tab-content settings-tab"
        style={{ display: activeTab === 'settings' ? 'grid' : 'none' }}
      >
        <SettingsTab {...settings} />
      </div>
    </div>
  );
}
