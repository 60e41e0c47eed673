export { CropTab } from './CropTab';
