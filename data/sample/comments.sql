-- Comments on the sample's tables and the columns whose meaning is not plain
-- from their names, so that a model reading the catalogue knows what they hold.
-- Runs after chinook_pg.sql, connected to its database.

COMMENT ON DATABASE chinook IS 'Chinook: a digital media store selling music tracks to customers around the world.';
COMMENT ON TABLE artist IS 'Recording artists and bands.';
COMMENT ON TABLE album IS 'Albums, each by one artist.';
COMMENT ON TABLE track IS 'Tracks for sale, each on an album, of one genre and media type.';
COMMENT ON TABLE genre IS 'Music genres (Rock, Jazz, ...).';
COMMENT ON TABLE media_type IS 'File formats the tracks are sold in (MPEG audio, AAC, ...).';
COMMENT ON TABLE playlist IS 'Named playlists of tracks.';
COMMENT ON TABLE playlist_track IS 'Which tracks each playlist holds.';
COMMENT ON TABLE customer IS 'Customers who buy tracks, each looked after by a support employee.';
COMMENT ON TABLE employee IS 'Staff of the store, with the manager each reports to.';
COMMENT ON TABLE invoice IS 'One purchase by a customer, with its billing address and total.';
COMMENT ON TABLE invoice_line IS 'The tracks bought on an invoice, at their price then.';

COMMENT ON COLUMN track.milliseconds IS 'Length of the track in milliseconds.';
COMMENT ON COLUMN track.bytes IS 'Size of the track''s file in bytes.';
COMMENT ON COLUMN track.unit_price IS 'Price of one track, in US dollars.';
COMMENT ON COLUMN customer.support_rep_id IS 'The employee who supports this customer.';
COMMENT ON COLUMN employee.reports_to IS 'The employee''s manager.';
COMMENT ON COLUMN invoice.total IS 'Amount of the invoice in US dollars: the sum of its lines'' unit_price * quantity.';
COMMENT ON COLUMN invoice_line.unit_price IS 'Price of one track on this invoice, in US dollars.';

-- Questions are asked, never changes made: every session starts read-only.
ALTER DATABASE chinook SET default_transaction_read_only = on;
