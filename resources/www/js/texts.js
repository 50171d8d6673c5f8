// English texts for the title keys of the LED driver schemas.

const TEXTS = {
	edt_append_ms: 'ms',
	edt_append_percent: '%',
	edt_conf_bb_mode_title: 'Mode',
	edt_conf_enum_bottom_up: 'Bottom up',
	edt_conf_enum_dl_nodebug: 'No debug output',
	edt_conf_enum_dl_verbose1: 'Verbosity level 1',
	edt_conf_enum_dl_verbose2: 'Verbosity level 2',
	edt_conf_enum_dl_verbose3: 'Verbosity level 3',
	edt_conf_enum_hsv: 'HSV',
	edt_conf_enum_left_right: 'Left to right',
	edt_conf_enum_rgb: 'RGB',
	edt_conf_enum_right_left: 'Right to left',
	edt_conf_enum_top_down: 'Top down',
	edt_conf_enum_transeffect_smooth: 'Smooth',
	edt_conf_enum_transeffect_sudden: 'Sudden',
	edt_dev_general_hardwareLedCount_title: 'Hardware LED count',
	edt_dev_max_retry: 'Maximum retries',
	edt_dev_spec_FCledToOn_title: 'LED on',
	edt_dev_spec_FCmanualControl_title: 'Manual LED control',
	edt_dev_spec_FCsetConfig_title: 'Set the configuration',
	edt_dev_spec_LBap102Mode_title: 'LightBerry APA102 mode',
	edt_dev_spec_baudrate_title: 'Baud rate',
	edt_dev_spec_blackLightsTimeout_title: 'Signal detection timeout on black',
	edt_dev_spec_brightnessFactor_title: 'Brightness factor',
	edt_dev_spec_brightnessMax_title: 'Maximum brightness',
	edt_dev_spec_brightnessMin_title: 'Minimum brightness',
	edt_dev_spec_brightnessThresholdHidden_title: 'Brightness threshold (hidden)',
	edt_dev_spec_brightnessThreshold_title: 'Signal detection brightness minimum',
	edt_dev_spec_candyGamma_title: 'Gamma correction on the device',
	edt_dev_spec_chanperfixture_title: 'Channels per fixture',
	edt_dev_spec_cid_title: 'Component ID (CID)',
	edt_dev_spec_clientKey_title: 'Client key',
	edt_dev_spec_constantBrightness_title: 'Constant brightness',
	edt_dev_spec_debugLevel_title: 'Debug level',
	edt_dev_spec_delayAfterConnect_title: 'Delay after connect',
	edt_dev_spec_disableSplitting_title: 'Do not split fixtures over universes',
	edt_dev_spec_dithering_title: 'Dithering',
	edt_dev_spec_entertainmentConfigurationId_title: 'Entertainment configuration ID',
	edt_dev_spec_ezu_mode_title: 'Entertainment zone mode',
	edt_dev_spec_forceSerialDetection: 'Always detect the serial port',
	edt_dev_spec_gamma_title: 'Gamma',
	edt_dev_spec_groupId_title: 'Group ID',
	edt_dev_spec_header_title: 'Controller settings',
	edt_dev_spec_interpolation_title: 'Interpolation',
	edt_dev_spec_ledType_title: 'LED type',
	edt_dev_spec_lightid_itemtitle: 'Light',
	edt_dev_spec_lightid_title: 'Light IDs',
	edt_dev_spec_lights_defaultPosition: 'Default position',
	edt_dev_spec_lights_itemtitle: 'Lamp',
	edt_dev_spec_lights_name: 'Name',
	edt_dev_spec_lights_title: 'Lamps',
	edt_dev_spec_maxPacket_title: 'Packets per second',
	edt_dev_spec_multicastGroup_title: 'Multicast group',
	edt_dev_spec_networkDeviceName_title: 'Device name',
	edt_dev_spec_networkDevicePort_title: 'Port',
	edt_dev_spec_onBlackTimeToPowerOff_title: 'Time to power off on black',
	edt_dev_spec_onBlackTimeToPowerOn_title: 'Time to power on after black',
	edt_dev_spec_orbIds_title: 'Orb IDs',
	edt_dev_spec_order_left_right_title: 'Order left to right',
	edt_dev_spec_order_top_down_title: 'Order top to bottom',
	edt_dev_spec_outputPath_title: 'Output path',
	edt_dev_spec_panelLayout_title: 'Panel layout',
	edt_dev_spec_panel_start_position_title: 'Start panel',
	edt_dev_spec_port_title: 'Port',
	edt_dev_spec_printTimeStamp_title: 'Add time stamp',
	edt_dev_spec_restoreOriginalState_title: 'Restore the original state when off',
	edt_dev_spec_sslHSTimeoutMax_title: 'Maximum TLS handshake timeout',
	edt_dev_spec_sslHSTimeoutMin_title: 'Minimum TLS handshake timeout',
	edt_dev_spec_switchOffOnBlack_title: 'Switch off on black',
	edt_dev_spec_switchOffOnbelowMinBrightness_title: 'Switch off below the minimum brightness',
	edt_dev_spec_targetIpHost_title: 'Host name or IP address',
	edt_dev_spec_targetIp_title: 'IP address',
	edt_dev_spec_token_title: 'Token',
	edt_dev_spec_transeffect_title: 'Transition effect',
	edt_dev_spec_transistionTimeExtra_title: 'Extra transition time',
	edt_dev_spec_transistionTime_title: 'Transition time',
	edt_dev_spec_universe_title: 'Universe',
	edt_dev_spec_useEntertainmentAPIV2_title: 'Use the entertainment API version 2',
	edt_dev_spec_useEntertainmentAPI_title: 'Use the entertainment API',
	edt_dev_spec_useOrbSmoothing_title: 'Smoothing on the orb',
	edt_dev_spec_username_title: 'User name',
	edt_dev_spec_verbose_title: 'Verbose log',
	edt_dev_spec_whitepoint_title: 'White point',
	edt_rgbw_calibration_blue: 'Blue share of white',
	edt_rgbw_calibration_enable: 'White channel calibration',
	edt_rgbw_calibration_green: 'Green share of white',
	edt_rgbw_calibration_limit: 'White channel limit',
	edt_rgbw_calibration_red: 'Red share of white',
	edt_serial_espHandshake: 'ESP handshake',
};

const GROUPS = { network: 'Network', serial: 'USB and serial', debug: 'Testing', spi: 'SPI', pwm: 'PWM', usb: 'USB' };
// the group in a driver's name: "Art-Net (network)"
const GROUP_WORDS = { network: 'network', serial: 'USB/serial', debug: 'for testing', spi: 'SPI', pwm: 'PWM', usb: 'USB' };

// What users call the LED drivers the daemon names by id.
const DRIVER_TITLES = {
	adalight: 'Adalight', atmo: 'AtmoLight', atmoorb: 'AtmoOrb', cololight: 'Cololight', dmx: 'DMX', fadecandy: 'FadeCandy (Open Pixel Control)',
	file: 'File', home_assistant: 'Home Assistant', karate: 'Karatelight', nanoleaf: 'Nanoleaf', philipshue: 'Philips Hue', sedu: 'SEDU',
	skydimo: 'Skydimo', tpm2: 'TPM2', tpm2net: 'TPM2.net', udpartnet: 'Art-Net', udpe131: 'E1.31 (sACN)', udph801: 'H801', udpraw: 'Raw RGB over UDP',
	wled: 'WLED', yeelight: 'Yeelight', zigbee2mqtt: 'Zigbee2MQTT',
};

// The component switches and inputs by their display names.
const COMPONENT_TITLES = {
	ALL: 'Orvexium (all)', HDR: 'HDR tone mapping', SMOOTHING: 'Smoothing', BLACKBORDER: 'Black border detection',
	FORWARDER: 'Forwarder', VIDEOGRABBER: 'USB capture', SYSTEMGRABBER: 'Desktop capture', COLOR: 'Colour', EFFECT: 'Effect',
	IMAGE: 'Image', LEDDEVICE: 'LED device', FLATBUFSERVER: 'Flatbuffers server', RAWUDPSERVER: 'Raw UDP server',
	CEC: 'CEC', PROTOSERVER: 'Protobuf server',
};

// The English text of a title key; other texts as they are. A key without a
// text becomes readable words instead of showing the key.
export function tr(text) {
	if (typeof text !== 'string') return '';
	if (TEXTS[text] !== undefined) return TEXTS[text];
	if (!text.startsWith('edt_')) return text;
	const words = text.replace(/^edt_(dev_spec_|dev_|conf_)?/, '').replace(/_(title|itemtitle)$/, '').replace(/_/g, ' ')
		.replace(/([a-z])([A-Z])/g, '$1 $2').toLowerCase();
	return words.charAt(0).toUpperCase() + words.slice(1);
}

// "leds_group_2_network" -> "Network"
export function groupTitle(group) {
	const key = groupKey(group);
	return GROUPS[key] || key || 'Other';
}

function groupKey(group) {
	return String(group || '').replace(/^leds_group_\d+_/, '').toLowerCase();
}

// "udpartnet", "leds_group_2_network" -> "Art-Net (network)"
export function driverTitle(name, group) {
	const title = DRIVER_TITLES[name] || name;
	const key = groupKey(group);
	return key ? `${title} (${GROUP_WORDS[key] || key})` : title;
}

export function componentTitle(id) {
	return COMPONENT_TITLES[id] || (id ? String(id) : 'Unknown source');
}

// A readable label for a key the page has no text for: "cpuModelName" -> "Cpu model name".
export function keyLabel(key) {
	const words = String(key).replace(/([a-z0-9])([A-Z])/g, '$1 $2').replace(/[_-]+/g, ' ').toLowerCase();
	return words.charAt(0).toUpperCase() + words.slice(1);
}
