// The tool of the tool conversations: a forecast for a city.

// The properties, and the keys of each, are deliberately not in sorted order:
// a service produces structured output in the order of the schema's keys.
export const weatherSchema = {
  type: 'object',
  properties: {
    unit: { type: 'string', enum: ['celsius', 'fahrenheit'] },
    city: { type: 'string', description: 'The city to look up' },
  },
  required: ['unit', 'city'],
  additionalProperties: false,
};

export function weather({ city, unit }) {
  return JSON.stringify({ city, unit, forecast: 'sunny' });
}
