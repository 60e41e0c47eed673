export { WatermarkTab } from './WatermarkTab';
